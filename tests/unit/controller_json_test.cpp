// The controller's answers as the on-demand reader decodes them, against
// the whole-document reader it replaced wherever the two must agree, and
// against the core's own decoding rules where they part.
#include <gtest/gtest.h>

#include <string>

#include "daemon/mihomo/api.h"
#include "tests/unit/controller_reference.h"

namespace qb {
namespace {

using namespace std::string_literals;
using reference::comparable;
using reference::decodedByReference;
using reference::decodedByService;

struct Body {
  const char* name;
  std::string text;
};

// Bodies on which the service must read exactly what the old reader read.
TEST(ControllerJson, AgreesWithTheWholeDocumentReader) {
  const std::string group = R"({"type":"Selector","now":"n1","all":["n1","n2"],"alive":true})";
  const std::string conn =
      R"({"id":"c1","rule":"DomainSuffix","rulePayload":"claude.ai","chains":["n1","AI"],)"
      R"("metadata":{"process":"Claude","processPath":"/A/Claude","host":"claude.ai",)"
      R"("destinationIP":"160.79.104.10"}})";
  const Body bodies[] = {
      {"typical proxies",
       R"({"proxies":{"AI":)" + group + R"(,"n1":{"type":"Vmess","alive":true}}})"},
      {"typical connections", R"({"downloadTotal":1,"connections":[)" + conn + "]}"},
      {"configs", R"({"mode":"rule","mixed-port":7890,"tun":{"enable":true,"device":"utun9"}})"},
      {"rules", R"({"rules":[{"type":"Match","payload":"","proxy":"Proxy"},5,null]})"},
      {"member names in any letter case",
       R"({"PROXIES":{"AI":{"Type":"Selector","NOW":"n1","All":["n1"],"ALIVE":true}}})"},
      {"escaped member name", R"({"proxies":{"AI":{"\u006eow":"n\u00e9","t\u0079pe":"URLTest"}}})"},
      {"escaped entry name", R"({"proxies":{"A\u0049\n":{"now":"x"}}})"},
      {"null members are missing",
       R"({"mode":null,"tun":null,"proxies":{"AI":{"now":null,"all":null,"alive":null}},)"
       R"("connections":[{"id":"c","rule":null,"chains":null,"metadata":null}]})"},
      {"null chain hop reads as empty", R"({"connections":[{"id":"c","chains":[null,"AI"]}]})"},
      {"wrong member types",
       R"({"proxies":{"AI":{"type":5,"now":["x"],"all":"n1","alive":"yes"},"B":7,"C":null}})"},
      {"wrong types in a connection",
       R"({"connections":[{"id":7,"rule":5,"chains":["a",3],"rulePayload":{},)"
       R"("metadata":{"process":1,"host":"h"}},{"id":"ok","chains":{}},4,"x",null]})"},
      {"metadata that is not an object", R"({"connections":[{"id":"c","metadata":[1]}]})"},
      {"connections not a list", R"({"connections":{"id":"c"}})"},
      {"configs of the wrong types", R"({"mode":1})"},
      {"tun of the wrong type", R"({"tun":"on"})"},
      {"tun member of the wrong type", R"({"tun":{"enable":"yes"}})"},
      {"root null", "null"},
      {"root array", R"([{"proxies":{}}])"},
      {"root text", R"("proxies")"},
      {"root number", "5"},
      {"empty object", "{}"},
      {"byte order mark", "\xEF\xBB\xBF{\"mode\":\"rule\"}"},
      {"ports as fractions and texts", R"({"mixed-port":7892.9,"port":"1"})"},
      {"port when mixed-port is zero", R"({"mixed-port":0,"port":7891})"},
      {"huge integer port", R"({"mixed-port":100000000000000000000000})"},
      {"port just below the limit", R"({"port":9199999999999999999})"},
      {"negative and exponent ports", R"({"mixed-port":-5,"port":7.9e3})"},
      {"number overflowing a double", R"({"proxies":{"AI":{"now":"n","x":1e400}}})"},
      {"unsigned beyond 64 bits elsewhere", R"({"proxies":{"AI":{"x":18446744073709551616}}})"},
      {"truncated proxies", R"({"proxies":{"AI":)" + group.substr(0, 30)},
      {"truncated connections", R"({"connections":[)" + conn.substr(0, conn.size() - 1) + "]}"},
      {"truncated in a member nobody reads",
       R"({"proxies":{"AI":{"now":"n","history":[{"delay":1)"},
      {"invalid literal in a member nobody reads", R"({"proxies":{"AI":{"now":"n","x":[tru]}}})"},
      {"invalid number in a member nobody reads", R"({"connections":[{"id":"c","upload":01}]})"},
      {"bad escape in a member nobody reads", R"({"proxies":{"AI":{"now":"n","x":"\q"}}})"},
      {"bad escape in a member name nobody reads", R"({"proxies":{"AI":{"now":"n","\x":1}}})"},
      {"lone surrogate", R"({"proxies":{"AI":{"now":"\ud800"}}})"},
      {"surrogate pair", R"({"proxies":{"AI":{"now":"\ud83c\uddf3"}}})"},
      {"invalid UTF-8 in a text", "{\"proxies\":{\"AI\":{\"now\":\"\xC3\x28\"}}}"},
      {"invalid UTF-8 in a member nobody reads", "{\"connections\":[],\"x\":\"\xFF\"}"},
      {"control byte in a text", "{\"connections\":[{\"id\":\"a\x01\"}]}"},
      {"trailing text", R"({"connections":[]} x)"},
      {"NUL byte in a text", "{\"connections\":[{\"id\":\"a\0\"}]}"s},
      {"two documents", R"({"connections":[]}{"connections":[]})"},
      {"trailing comma", R"({"connections":[],})"},
      {"not JSON at all", "<html>502 Bad Gateway</html>"},
      {"empty body", ""},
      {"white space only", " \n\t"},
      {"deep nesting under 1,000 levels", R"({"proxies":{"AI":{"now":"n"}},"x":)" +
                                              std::string(900, '[') + std::string(900, ']') + "}"},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(comparable(b.text) || decodedByReference(b.text).find("none") != std::string::npos)
        << "a case where the readers may part on purpose";
    EXPECT_EQ(decodedByService(b.text), decodedByReference(b.text));
  }
}

// What the table above checks, spelled out for the cases an attacker on
// the controller's port would try first.
TEST(ControllerJson, BrokenBodiesAreRefusedWhole) {
  for (const char* body : {R"({"connections":[{"id":"c","rule":"DIRECT"}],"x":[tru]})",
                           "{\"connections\":[{\"id\":\"c\"}],\"x\":\"\xFF\"}",
                           R"({"connections":[{"id":"c"}]} trailing)"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decodeConnections(body).has_value());
  }
  // The old reader stopped at a NUL byte and took what came before for the
  // whole body.
  const std::string afterNul = "{\"proxies\":{}}\0{\"x\":"s;
  EXPECT_FALSE(decodeProxyList(afterNul).has_value());
  EXPECT_FALSE(decodeConnections(afterNul).has_value());
  const auto proxies = decodeProxyList(R"({"proxies":{"AI":{"\u006eow":"n1"}}})");
  ASSERT_TRUE(proxies.has_value());
  EXPECT_EQ(proxies->at("AI").now, "n1");
}

// Member names given twice: read in document order, the last one that is
// not null wins, whatever its letter case, as the core's own decoder reads
// them. (The old reader kept one member per exact name at the place of
// its first, and let a later null erase an earlier value.)
TEST(ControllerJson, RepeatedMembersLastNonNullWins) {
  const struct {
    const char* name;
    const char* body;
    const char* now;
    const char* type;
  } cases[] = {
      {"same name", R"({"proxies":{"G":{"now":"a","now":"b"}}})", "b", ""},
      {"other case last", R"({"proxies":{"G":{"now":"a","NOW":"b"}}})", "b", ""},
      {"exact name again after another case",
       R"({"proxies":{"G":{"now":"a","NOW":"b","now":"c"}}})", "c", ""},
      {"later null keeps the value", R"({"proxies":{"G":{"now":"a","Now":null}}})", "a", ""},
      {"later wrong type empties it", R"({"proxies":{"G":{"type":"Selector","TYPE":5}}})", "", ""},
      {"later right type after a wrong one", R"({"proxies":{"G":{"type":5,"type":"URLTest"}}})", "",
       "URLTest"},
      {"escaped repeat", R"({"proxies":{"G":{"now":"a","\u004eOW":"b"}}})", "b", ""},
      {"whole map given twice", R"({"proxies":{"G":{"now":"a"}},"Proxies":{"G":{"now":"b"}}})", "b",
       ""},
      {"map then null", R"({"proxies":{"G":{"now":"a"}},"proxies":null})", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proxies = decodeProxyList(c.body);
    ASSERT_TRUE(proxies.has_value());
    ASSERT_EQ(proxies->count("G"), 1u);
    EXPECT_EQ(proxies->at("G").now, c.now);
    EXPECT_EQ(proxies->at("G").type, c.type);
  }
  // A map given last with the wrong type: no map at all.
  EXPECT_FALSE(decodeProxyList(R"({"proxies":{"G":{}},"PROXIES":[]})").has_value());

  const struct {
    const char* name;
    const char* body;
    bool routeKnown;
    const char* process;
  } connections[] = {
      {"chains wrong then right", R"({"chains":5,"chains":["a"]})", true, ""},
      {"chains right then wrong", R"({"chains":["a"],"Chains":5})", false, ""},
      {"rule wrong then null", R"({"rule":5,"rule":null})", false, ""},
      {"metadata twice", R"({"metadata":{"process":"a"},"METADATA":{"host":"h"}})", true, ""},
      {"metadata then null", R"({"metadata":{"process":"a"},"metadata":null})", true, "a"},
      {"metadata then wrong type", R"({"metadata":{"process":"a"},"metadata":1})", true, ""},
  };
  for (const auto& c : connections) {
    SCOPED_TRACE(c.name);
    const auto list = decodeConnections(std::string(R"({"connections":[)") + c.body + "]}");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().routeKnown, c.routeKnown);
    EXPECT_EQ(list->front().process, c.process);
  }
}

// The old reader had no nesting limit; the new one refuses a body nested
// over about 1,000 levels whole (for "/proxies" that fails the pass:
// closed) rather than recurse without end on a hostile body.
TEST(ControllerJson, NestingBeyondTheLimitIsRefusedWithoutACrash) {
  for (const size_t levels : {size_t{2000}, size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    const std::string deep = R"({"proxies":{"G":{"now":"a"}},"x":)" + std::string(levels, '[') +
                             std::string(levels, ']') + "}";
    EXPECT_FALSE(decodeProxyList(deep).has_value());
    EXPECT_FALSE(decodeConnections(deep).has_value());
    EXPECT_FALSE(decodeConfigs(deep).has_value());
  }
}

// The reader keeps its buffer between bodies: a short body after a long one
// must not see the long one's rest.
TEST(ControllerJson, AShortBodyAfterALongOneIsReadAlone) {
  const std::string longBody = R"({"connections":[{"id":")" + std::string(5000, 'x') + R"("}]})";
  ASSERT_EQ(decodeConnections(longBody)->front().id.size(), 5000u);
  EXPECT_FALSE(decodeConnections(R"({"connections":[{"id":"y")").has_value());
  EXPECT_EQ(decodeConnections(R"({"connections":[{"id":"y"}]})")->front().id, "y");
}

}  // namespace
}  // namespace qb
