// The service's own reading of a release archive's entries, against
// archives built byte by byte: what an extractor would make of each entry
// decides its type, whatever host system the archive names.
#include "daemon/sys/zip_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/update/zip_archive.h"

namespace qb::sim {
namespace {

using Type = sys::ArchiveEntry::Type;

struct ListingCase {
  const char* name;
  ZipEntry entry;
  Type type;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
  *os << c.name;
}

ZipEntry madeOn(ZipEntry e, std::uint8_t host) {
  e.madeByHost = host;
  return e;
}

class ZipListingType : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ZipListingType, ComesFromTheModeWhateverTheHost) {
  const auto listing = sys::readZipListing(zipArchive({GetParam().entry}));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->front().name, GetParam().entry.name);
  EXPECT_EQ(static_cast<int>(listing->front().type), static_cast<int>(GetParam().type));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ZipListingType,
    ::testing::Values(
        ListingCase{"UnixFile", {"a/b", "x", 0644}, Type::File},
        ListingCase{"UnixDirectory", {"a/", "", 0755}, Type::Directory},
        ListingCase{"UnixLink", {"a/l", "/Library", 0755, 0120000}, Type::Symlink},
        ListingCase{"LinkMadeOnAtari", madeOn({"a/l", "/Library", 0755, 0120000}, 5),
                    Type::Symlink},
        ListingCase{"LinkMadeOnBeOS", madeOn({"a/l", "/Library", 0755, 0120000}, 16),
                    Type::Symlink},
        ListingCase{"LinkMadeOnVMS", madeOn({"a/l", "/Library", 0755, 0120000}, 2), Type::Symlink},
        ListingCase{"LinkMadeOnDOS", madeOn({"a/l", "/Library", 0755, 0120000}, 0), Type::Symlink},
        ListingCase{"CharacterDevice", {"a/tty", "", 0666, 0020000}, Type::Other},
        ListingCase{"FileModeWithADirectorysName", {"a/", "", 0644, 0100000}, Type::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZipListing, RefusesWhatTwoReadersCouldReadDifferently) {
  const ZipEntry good{"ZARN QuellBrand.app/Contents/Resources/quellbrandd", "#!/bin/sh\n", 0755};
  ASSERT_TRUE(sys::readZipListing(zipArchive({good})));

  ZipEntry decoy = good;
  decoy.localName = good.name + "-decoy";
  EXPECT_FALSE(sys::readZipListing(zipArchive({decoy}))) << "local and central names differ";

  ZipEntry shouting = good;
  shouting.name = "ZARN QuellBrand.app/Contents/Resources/QUELLBRANDD";
  EXPECT_FALSE(sys::readZipListing(zipArchive({good, shouting})))
      << "two names for one file on the Mac's file system";

  const std::string whole = zipArchive({good});
  EXPECT_FALSE(sys::readZipListing(whole.substr(0, whole.size() - 1))) << "truncated";
  EXPECT_FALSE(sys::readZipListing(whole + "trailing")) << "bytes after the end record";
  EXPECT_FALSE(sys::readZipListing("")) << "empty";
  // The end record's count raised by one: the directory runs out.
  std::string tooMany = whole;
  tooMany[tooMany.size() - 22 + 8] += 1;
  tooMany[tooMany.size() - 22 + 10] += 1;
  EXPECT_FALSE(sys::readZipListing(tooMany)) << "more entries counted than listed";
}

}  // namespace
}  // namespace qb::sim
