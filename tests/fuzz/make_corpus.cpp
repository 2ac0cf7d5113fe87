// Writes the fuzz targets' starting corpora: a few valid inputs of each kind,
// made by the same encoders the product and its tests use, so that the
// fuzzers start from what real peers send.
//
//   make_corpus <folder>    (writes <folder>/<target>/<input>)
//
// The corpora live in the tree (tests/fuzz/corpus); run this again after a
// change of a wire form.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/clipboard_chunks.h"
#include "core/srp.h"
#include "core/viewer_auth.h"
#include "host/config/host_config.h"
#include "platform/png.h"
#include "proto/clipboard_msg.h"
#include "proto/config_msg.h"
#include "proto/file_msg.h"
#include "proto/input_msg.h"
#include "proto/messages.h"
#include "proto/token.h"
#include "proto/video_msg.h"
#include "tests/fuzz/fuzz_keys.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/host_auth_script.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using fuzz::Writer;

// Writes one input per file as <root>/<target>/<name>, with nothing kept in memory between calls.
// Files are only created or replaced, so an input that is renamed or dropped here leaves its old
// file in the folder until it is deleted by hand.
class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}
  // A name must be unique within its target: a second add with the same pair truncates the first
  // file and replaces its contents.
  void add(const std::string& target, const std::string& name, ByteView bytes) {
    const fs::path dir = root_ / target;
    // Does nothing when the folder is already there, so each input can call it and a second run
    // works over an existing corpus.
    fs::create_directories(dir);
    // Binary mode keeps the bytes exact: in text mode Windows would turn each 0x0a of an encoded
    // message into two bytes.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void add(const std::string& target, const std::string& name, std::string_view text) {
    add(target, name, as_bytes_view(text));
  }

 private:
  fs::path root_;
};

// Copies the characters into an owned buffer, without a terminating zero.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each file holds one encoded message and nothing else. The round-trip targets hand their whole
// input to the decoder, so a mode byte or length in front, as other targets take, would be read as
// part of the message.
void channel_messages(Corpus& c) {
  c.add("file_msg", "offer", encode_file_msg(FileMsg::Offer{7, "informe.pdf", 123456, ""}));
  c.add("file_msg", "chunk", encode_file_msg(FileMsg::Chunk{7, bytes_of("%PDF-1.7 ...")}));
  c.add("file_msg", "end", encode_file_msg(FileMsg::End{7}));
  c.add("file_msg", "get", encode_file_msg(FileMsg::Get{8, "C:\\Users\\ana\\notas.txt"}));
  c.add("file_msg", "list", encode_file_msg(FileMsg::List{"C:\\Users"}));
  c.add("file_msg", "listing",
        encode_file_msg(FileMsg::Listing{"C:\\", {DirEntry{"Windows", true, 0}, DirEntry{"a.txt", false, 12}}}));

  c.add("config_msg", "quality", encode_config_msg(ConfigMsg::SetQuality{QualityPreset::Auto}));
  c.add("config_msg", "monitor", encode_config_msg(ConfigMsg::SelectMonitor{1}));
  c.add("config_msg", "monitors",
        encode_config_msg(ConfigMsg::Monitors{{MonitorInfo{0, "DISPLAY1", 1920, 1080, true}}}));
  c.add("config_msg", "stats", encode_config_msg(ConfigMsg::ViewerStats{42, 1000000}));
  c.add("config_msg", "power", encode_config_msg(ConfigMsg::Power{PowerAction::Restart}));
  c.add("config_msg", "caps", encode_config_msg(ConfigMsg::ViewerCaps{true}));
  c.add("config_msg", "ping", encode_config_msg(ConfigMsg::Ping{1234}));
  c.add("config_msg", "pong", encode_config_msg(ConfigMsg::Pong{1234}));
  c.add("config_msg", "reserved", encode_config_msg(ConfigMsg::Reserved{2, true, "a", "b"}));
  c.add("config_msg", "refresh", encode_config_msg(ConfigMsg::RequestRefresh{}));
  c.add("config_msg", "sas", encode_config_msg(ConfigMsg::Sas{}));

  c.add("video_msg", "tile", encode_video_msg(VideoMsg::Tile{1, 640, 384, 128, 0, 128, 128, Bytes{0xff, 0xd8, 0xff}}));
  c.add("video_msg", "h264", encode_video_msg(VideoMsg::H264Chunk{2, 640, 384, 0, 1, true, Bytes{0, 0, 0, 1, 0x67}}));
  c.add("video_msg", "cursor", encode_video_msg(VideoMsg::Cursor{10, 20, true, 100, CursorShape{1, 1, 0, 0, Bytes(4, 9)}}));
  // The counterpart of the input above: the optional shape is absent, so both forms of the cursor
  // message are in the corpus.
  c.add("video_msg", "cursor-no-shape", encode_video_msg(VideoMsg::Cursor{10, 20, false, 50, std::nullopt}));

  c.add("auth_msg", "hello", encode_auth_msg(AuthMsg::Hello{Bytes(256, 3)}));
  c.add("auth_msg", "challenge", encode_auth_msg(AuthMsg::Challenge{Bytes(16, 1), Bytes(256, 2)}));
  c.add("auth_msg", "proof", encode_auth_msg(AuthMsg::Proof{Bytes(32, 4)}));
  c.add("auth_msg", "verdict", encode_auth_msg(AuthMsg::Verdict{true, Bytes(32, 5)}));
  c.add("auth_msg", "bind", encode_auth_msg(AuthMsg::Bind{Bytes(32, 6)}));

  c.add("clipboard_msg", "text", encode_clipboard_msg(ClipboardMsg::Text{"hola, técnico"}));
  c.add("clipboard_msg", "image", encode_clipboard_msg(ClipboardMsg::Image{3, 0, 2, 64, 32, Bytes(100, 7)}));

  c.add("input_msg", "move", encode_input_msg(InputMsg::MouseMove{0.25f, 0.75f}));
  c.add("input_msg", "button", encode_input_msg(InputMsg::Button{MouseButton::Right, true}));
  c.add("input_msg", "wheel", encode_input_msg(InputMsg::Wheel{0, -1}));
  c.add("input_msg", "key", encode_input_msg(InputMsg::Key{InputKey::Enter, false}));
  c.add("input_msg", "text", encode_input_msg(InputMsg::Text{"año ñandú"}));
  c.add("input_msg", "reserved", encode_input_msg(InputMsg::Reserved{4}));

  c.add("chat_text", "text", encode_chat_text("¿Me ves la pantalla?"));
}

// Inputs that are plain text: the target reads the whole file as a string, with no Writer framing
// around it.
void signalling(Corpus& c) {
  const std::vector<std::pair<std::string, ServerMsg>> msgs = {
      {"registered", ServerMsg::Registered{"123456789", "c-1", std::string("reclamo")}},
      {"incoming", ServerMsg::Incoming{"s-1", "tecnico", "auth", "payload.firma"}},
      {"offer", ServerMsg::Signal{"s-1", SignalPayload::Sdp{"offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}}},
      {"candidate",
       ServerMsg::Signal{"s-1", SignalPayload::IceCandidate{"candidate:1 1 udp 2122260223 127.0.0.1 40001 typ host",
                                                            std::string("0"), uint16_t{0}}}},
      {"ice-servers", ServerMsg::IceServers{{IceServer{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
                                             IceServer{{"turn:127.0.0.1:3478"}, "u", "p"}}}},
      {"error", ServerMsg::Error{ServerErrorCode::RateLimited, "más despacio"}},
      {"pong", ServerMsg::Pong{}},
  };
  // Every server message is also a JSON document, so the same text seeds both targets. The name
  // becomes the file name in both folders and must not clash with the strict_json inputs added
  // below.
  for (const auto& [name, msg] : msgs) {
    c.add("server_msg", name, serialize_server_msg(msg));
    c.add("strict_json", name, serialize_server_msg(msg));
  }
  // The integers reach the edges of 64 bits: 18446744073709551615 is 2^64-1 and
  // -9223372036854775808 is -2^63. The target writes 1.5 and 1e300 back with their fraction or
  // exponent, so they stay floats on the second read.
  c.add("strict_json", "numbers", std::string_view(R"([0,-1,1.5,-0,1e300,18446744073709551615,-9223372036854775808])"));
  c.add("strict_json", "nested", std::string_view(R"({"a":{"a":[{"b":null,"b":true}]},"\u00f1":"\ud83d\ude00"})"));

  c.add("ws_url", "wss", std::string_view("wss://señal.example:8443/ws?v=1"));
  c.add("ws_url", "loopback", std::string_view("ws://127.0.0.1:9000/"));
  // The target compares the parsed host with ::1, without brackets, and puts the brackets back
  // when it rebuilds the URL.
  c.add("ws_url", "v6", std::string_view("ws://[::1]:9000/ws"));
  // Has a user part before the host; the target requires that no parsed host contains an @.
  c.add("ws_url", "user", std::string_view("wss://ana@host.example/"));
}

// One input for each of the six modes of the tokens target. FuzzSigner derives its key pair from a
// fixed seed, so a token signed here verifies against the key the target builds for itself.
void tokens(Corpus& c) {
  const fuzz::FuzzSigner signer;
  // Expiry is counted from kFuzzNow, not from the clock: 1800000000 + 3600 is an hour after the
  // instant the target checks against, however late the corpus is used.
  const CapClaims cap{"Ana Técnica", "555000111", "s-1", CapFlags{true, true, false, true, true},
                      fuzz::kFuzzNow + 3600};
  const UpdateClaims update{"tarvo", "1.0.8", "https://descargas.example/tarvo.exe", std::string(64, 'a'), 1000,
                            fuzz::kFuzzNow - 60};
  const Bytes cap_payload = encode_cap_claims(cap);
  const Bytes update_payload = encode_update_claims(update);
  // The first byte selects the case through mode % 6, so these numbers must follow the switch in
  // the target. The remainder has no length because the target takes it with rest(). The lambda
  // returns Bytes by value, which matters since bytes() refers into a Writer that dies at the
  // return.
  auto with_mode = [](uint8_t mode, ByteView rest) { return Writer().byte(mode).rest(rest).bytes(); };
  c.add("tokens", "cap-token", with_mode(0, as_bytes_view(signer.token(kCapsTokenTag, cap_payload))));
  c.add("tokens", "update-token", with_mode(1, as_bytes_view(signer.token(kUpdateTokenTag, update_payload))));
  c.add("tokens", "cap-claims", with_mode(2, cap_payload));
  c.add("tokens", "update-claims", with_mode(3, update_payload));
  c.add("tokens", "public-key", with_mode(4, as_bytes_view(base64url_encode(signer.pk))));
  c.add("tokens", "base64url", with_mode(5, as_bytes_view(std::string_view("aGVsbG8gdGFydm8"))));
}

void descriptions_and_names(Corpus& c) {
  // The false flag says the local description is the answer, so the answer goes first as a piece
  // with its length and the offer takes the rest. The target then expects the offer's fingerprint,
  // here the remote one, first in the pair.
  c.add("sdp_fingerprint", "pair",
        Writer().flag(false).text(fuzz::kHostAuthAnswer).rest(as_bytes_view(fuzz::kHostAuthOffer)).bytes());
  // u32 puts the low byte first, so this input starts with 1, 0, 0, 0 and the name follows up to
  // the end of the file.
  c.add("file_name", "windows-path", Writer().u32(1).rest(as_bytes_view(std::string_view("C:\\Users\\ana\\informe final.pdf"))).bytes());
  // On Windows con is a device name even with an extension.
  c.add("file_name", "reserved", Writer().u32(2).rest(as_bytes_view(std::string_view("con.txt"))).bytes());
  c.add("file_name", "unsafe", Writer().u32(3).rest(as_bytes_view(std::string_view(" ..a<b>:c|d?e*f\x01.txt. "))).bytes());
}

void clipboard_and_png(Corpus& c) {
  // A real PNG, and one image's chunks as a received sequence.
  const Bytes pixels = [] {
    Bytes p(16 * 8 * 4);
    // 16 x 8 x 4 gives 512 bytes. As 37 is odd, i * 37 modulo 256 passes through all 256 values
    // before it repeats; byte 7, for example, is 259 - 256 = 3.
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 37);
    return p;
  }();
  auto png = encode_png(16, 8, pixels);
  // When encoding gives no file, the png input is left out and the rest of the corpus is still
  // written.
  if (png) c.add("png", "rgba-16x8", *png);

  Writer sequence;
  sequence.byte(0);
  // Each message is a piece of its own, so its encoding must fit the u16 length, at most 65535
  // bytes. The payload is 32778 bytes, ten more than twice 16384.
  for (const auto& m : split_clipboard_payload(ClipboardPayload::Image{Bytes(2 * 16384 + 10, 1), 40, 30}, 5)) {
    sequence.piece(encode_clipboard_msg(m));
  }
  sequence.piece(encode_clipboard_msg(ClipboardMsg::Text{"texto"}));
  c.add("clipboard_chunks", "image-sequence", sequence.bytes());
  // The values are positional, so their order and widths must match what is read back. The u32 of
  // 3 * 16384 + 5 = 49157 is stored as 05 c0 00 00.
  c.add("clipboard_chunks", "split-image",
        Writer().byte(1).flag(true).u32(9).u32(40).u32(30).u32(3 * 16384 + 5).piece(Bytes{1, 2, 3}).byte(2).byte(0).bytes());
  c.add("clipboard_chunks", "split-text",
        Writer().byte(1).flag(false).u32(1).u32(0).u32(0).u32(20).piece(as_bytes_view(std::string_view("hola"))).bytes());
}

void http_and_config(Corpus& c) {
  // The head carries both Content-Length and chunked coding, and they disagree: the chunks hold 4
  // + 5 = 9 bytes, not 11. It also stops after the last header's value, without the blank line
  // that ends a head.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nTransfer-Encoding: chunked\r\nLocation: https://descargas.example/x";
  const std::string body = "4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n";
  // Only the body goes without a length, so it must come last: rest() on the reading side takes
  // everything that remains.
  c.add("http_response", "chunked",
        Writer().text(head).u16(1000).piece(Bytes{3, 7, 1}).rest(as_bytes_view(body)).bytes());

  HostConfig config;
  config.server_url = "wss://señal.example/ws";
  config.device_id = "555000111";
  config.srp_salt = Bytes{1, 2, 3, 4};
  config.srp_verifier = Bytes{9, 8, 7};
  config.server_pubkey = std::string(kDefaultServerPubkey);
  config.reclaim = "reclamo";
  c.add("host_json", "full", host_config_json(config));
  // The same object is reused, so the full form has to be written before these resets. The URL,
  // salt and verifier stay set in the second input.
  config.device_id.reset();
  config.reclaim.reset();
  config.server_pubkey.reset();
  c.add("host_json", "first-start", host_config_json(config));
}

// Each input is a script of steps as host_auth_script.h lays them out. A step byte is the numeric
// value of its HostAuthAction, so inserting or reordering enumerators changes the meaning of
// stored inputs and calls for a new run.
void host_auth(Corpus& c) {
  using A = fuzz::HostAuthAction;
  // Returns the same Writer, so that the action's own values can be chained right after its byte.
  auto act = [](Writer& w, A a) -> Writer& { return w.byte(static_cast<uint8_t>(a)); };
  Writer honest;
  act(honest, A::HonestHello);
  // The empty text is still needed with the flag set: it writes a zero length. The whole script is
  // 01 02 01 00 00 04 00 05; without those two zeros, the following 04 00 would be taken as a text
  // length of 4.
  act(honest, A::HonestProof).flag(true).text("");
  act(honest, A::Descriptions).byte(0);
  act(honest, A::HonestBind);
  c.add("host_auth", "honest", honest.bytes());

  Writer early_bind;  // the Bind before the host has read the descriptions
  act(early_bind, A::HonestHello);
  act(early_bind, A::HonestProof).flag(true).text("");
  act(early_bind, A::HonestBind);
  act(early_bind, A::Descriptions).byte(0);
  c.add("host_auth", "early-bind", early_bind.bytes());

  Writer wrong;
  act(wrong, A::HonestHello);
  // With the flag at 0 the proof is made from the text that follows, which here differs from
  // kHostAuthPassword.
  act(wrong, A::HonestProof).flag(false).text("ABCDEFGHJKLM");
  c.add("host_auth", "wrong-password", wrong.bytes());

  Writer zero;  // A = N: S = 0 for any password
  // The host computes S = (A * v^u)^b mod N, and A = N makes that product 0 whatever v is. The
  // Hello is sent raw because HonestHello would send the viewer's own A.
  act(zero, A::RawMessage).piece(encode_auth_msg(AuthMsg::Hello{srp::group_n().bytes()}));
  act(zero, A::ZeroKeyProof);
  c.add("host_auth", "zero-key", zero.bytes());

  Writer tampered;
  act(tampered, A::HonestHello);
  act(tampered, A::HonestProof).flag(true).text("");
  // Byte 3 takes the texts from the two pieces that follow, so both must be written; byte 0 in the
  // honest script has none after it.
  act(tampered, A::Descriptions).byte(3).text(fuzz::kHostAuthAnswer).text(fuzz::kHostAuthOffer);
  // 32 zero bytes stand where the viewer's binding MAC would go, and the timeout step comes after
  // them.
  act(tampered, A::RawBind).piece(Bytes(32, 0));
  act(tampered, A::BindTimeout);
  c.add("host_auth", "tampered", tampered.bytes());
}

}  // namespace
}  // namespace tarvo

int main(int argc, char** argv) {
  // Exactly one argument, the root folder; otherwise nothing is written and the exit code is 2.
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s <carpeta>\n", argv[0]);
    return 2;
  }
  tarvo::Corpus corpus(argv[1]);
  // The calls can go in any order, since each function writes to target folders that no other one
  // uses.
  tarvo::channel_messages(corpus);
  tarvo::signalling(corpus);
  tarvo::tokens(corpus);
  tarvo::descriptions_and_names(corpus);
  tarvo::clipboard_and_png(corpus);
  tarvo::http_and_config(corpus);
  tarvo::host_auth(corpus);
  return 0;
}
