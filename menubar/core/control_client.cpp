#include "menubar/core/control_client.h"

#include <array>

#include "common/control_protocol.h"
#include "common/json_writer.h"

namespace qb::menubar {

bool isValidUtf8(std::string_view s) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = byte(i);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(i + 1) && cont(i + 2)) {
        const unsigned char c1 = byte(i + 1);
        const bool overlong = c == 0xE0 && c1 < 0xA0;
        const bool surrogate = c == 0xED && c1 > 0x9F;
        n = (overlong || surrogate) ? 0 : 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        const unsigned char c1 = byte(i + 1);
        const bool overlong = c == 0xF0 && c1 < 0x90;
        const bool beyond = c == 0xF4 && c1 > 0x8F;
        n = (overlong || beyond) ? 0 : 4;
      }
    }
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> encodeControlCommand(const ControlCommand& command) {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.beginObject();
  for (const auto& [key, value] : command) {  // std::map: ascending byte order
    // The writer would mend broken bytes; a command that carries them is
    // not sent at all.
    if (!isValidUtf8(key) || !isValidUtf8(value)) return std::nullopt;
    w.key(key);
    w.string(value);
  }
  w.endObject();
  auto text = w.finish();
  if (!text || !isValidUtf8(*text)) return std::nullopt;
  *text += '\n';
  return text;
}

std::optional<std::string> sendControlCommand(ui::Sockets& sockets, const std::string& socketPath,
                                              const ControlCommand& command) {
  // Every way out below closes the socket: it is closed with its handle.
  const std::unique_ptr<ui::StreamSocket> socket = sockets.openUnixStream();
  if (!socket) return std::nullopt;
  if (socketPath.size() + 1 > kUnixPathCapacity) return std::nullopt;
  if (!socket->connect(socketPath)) return std::nullopt;

  const std::optional<std::string> request = encodeControlCommand(command);
  if (!request) return std::nullopt;
  // Up to the first zero byte, in one send whose result is not examined: a
  // short or failed send shows in the receive below.
  const std::string_view bytes(request->c_str());
  socket->send(bytes);

  std::array<char, kReplyBufferBytes> buffer{};
  long received = socket->receive(buffer.data(), kReplyBufferBytes - 1);
  if (received <= 0) return std::nullopt;
  std::string reply(buffer.data(), static_cast<std::size_t>(received));
  // A privileged command: the service first asks the application to prove
  // it is still the process talking, by echoing its challenge here.
  if (const auto nonce = control::challengeOf(reply)) {
    const std::string answer = control::answerLine(*nonce);
    socket->send(answer);
    received = socket->receive(buffer.data(), kReplyBufferBytes - 1);
    if (received <= 0) return std::nullopt;
    reply.assign(buffer.data(), static_cast<std::size_t>(received));
  }
  if (!isValidUtf8(reply)) return std::nullopt;
  return reply;
}

}  // namespace qb::menubar
