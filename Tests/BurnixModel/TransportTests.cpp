// The connection layer in process: interface signatures, the frame codec and
// its strict decoding, reply-exactly-once, invalidation.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "Burnix/Engine/ModelService.h"
#include "Platform/Log/Log.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCFrame.h"
#include "Platform/XPC/XPCInterface.h"

using namespace platform;

namespace {

using T = XPCType;

// The faults these tests provoke are logged; keep the output to real failures.
struct QuietLog : ::testing::Environment {
  // Raising the threshold to fault hides the lower-level logs that the bad frames and dropped
  // replies below produce. gtest owns the environment object from here on.
  void SetUp() override { setLogThreshold(LogLevel::fault); }
};
// Registering during static initialization means SetUp runs before any test in this binary. The
// pointer is kept only so that the call is made.
const auto* quietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Each service selector must parse its type encoding into the expected argument and reply lists.
// The rows are checked by index, so the order in the protocol must match the table.
TEST(XPCInterface, ServiceSignaturesFromTypeEncodings) {
  const XPCInterface& service = burnix::ModelServiceProtocol::interface();
  // In each XPCArgument the second member says whether null is allowed, as the signature check at
  // 258 shows.
  struct Row {
    const char* selector;
    std::vector<XPCArgument> arguments;
    bool hasReply;
    std::vector<XPCArgument> reply;
  };
  const Row rows[] = {
      {"loadWithDirectory:extraEOSTokens:reply:", {{T::url, false}, {T::stringArray, false}}, true, {{T::string, true}}},
      {"generateWithRequest:system:user:maxTokens:reply:",
       {{T::string, false}, {T::string, false}, {T::string, false}, {T::int64, false}},
       true,
       {{T::data, true}, {T::string, true}}},
      {"cancelWithRequest:", {{T::string, false}}, false, {}},
      {"memoryWithReply:", {}, true, {{T::uint64, false}, {T::uint64, false}}},
      {"speakWithDirectory:cache:text:voice:speed:reply:",
       {{T::url, false}, {T::url, false}, {T::string, false}, {T::string, false}, {T::float64, false}},
       true,
       {{T::data, true}, {T::string, true}}},
      {"prepareSpeechWithCache:reply:", {{T::url, false}}, true, {{T::string, true}}},
      {"speechMemoryWithReply:", {}, true, {{T::uint64, false}}},
  };
  // The size check comes first so that the indexed loop below cannot read past methods().
  ASSERT_EQ(service.methods().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const XPCMethod& m = service.methods()[i];
    SCOPED_TRACE(rows[i].selector);
    EXPECT_EQ(m.selector, rows[i].selector);  // protocol order
    EXPECT_EQ(m.arguments, rows[i].arguments);
    EXPECT_EQ(m.hasReply, rows[i].hasReply);
    EXPECT_EQ(m.replyArguments, rows[i].reply);
  }
  // The client interface runs the other way: the service calls produced:request: with two non-null
  // strings and gets no reply.
  const XPCMethod* produced = burnix::ModelServiceClient::interface().method("produced:request:");
  ASSERT_NE(produced, nullptr);
  EXPECT_EQ(produced->arguments, (std::vector<XPCArgument>{{T::string, false}, {T::string, false}}));
  EXPECT_FALSE(produced->hasReply);
}

// Each pair is a selector and its type encoding. Parsing must throw invalid_argument rather than
// build a method it cannot carry. For example, "a:b:" has two argument slots but the encoding
// supplies one.
TEST(XPCInterface, RefusesEncodingsItCannotCarry) {
  const std::pair<const char*, const char*> bad[] = {
      {"a:", "v24@0:8@\"NSDictionary\"16"},  // unsupported class
      {"a:b:", "v24@0:8@\"NSString\"16"},    // arity
      {"a:", "v24@0:8i16"},                  // unsupported scalar
      {"a:b:", "v32@0:8@?<v@?>16@\"NSString\"24"},  // block not last
      {"a:", "i24@0:8@\"NSString\"16"},      // returns a value
  };
  for (const auto& [selector, encoding] : bad) EXPECT_THROW(parseXPCMethod(selector, encoding), std::invalid_argument);
}

// Encodes the frame and checks that the 4-byte length prefix equals the bytes after it: a body of
// n bytes gives a string of n + 4. Returns the body without the prefix, which is what
// decodeXPCFrame takes.
std::string frameBody(const XPCFrame& frame) {
  std::string bytes;
  appendXPCFrame(bytes, frame);
  EXPECT_EQ(xpcFrameLength(reinterpret_cast<const unsigned char*>(bytes.data())), bytes.size() - 4);
  return bytes.substr(4);
}

// Covers each value kind once: null, a string with UTF-8 and an embedded NUL, a URL with a space,
// a string array with an empty element, a negative int64, the largest uint64, a negative double
// and raw data bytes.
TEST(XPCFrame, RoundTripsEveryValueType) {
  XPCFrame call;
  call.kind = XPCFrameKind::call;
  call.callId = 0x0102030405060708ull;
  call.selector = "speakWithDirectory:cache:text:voice:speed:reply:";
  call.wantsReply = true;
  call.values = {XPCNull{},
                 std::string("h\xC3\xA9llo\0x", 8),
                 XPCURL{"/models/a b"},
                 std::vector<std::string>{"<|im_end|>", ""},
                 std::int64_t{-5},
                 std::uint64_t{~0ull},
                 -0.25,
                 XPCData{std::string("\0\1\2", 3)}};
  XPCFrame back = decodeXPCFrame(frameBody(call));
  EXPECT_EQ(back.kind, call.kind);
  EXPECT_EQ(back.callId, call.callId);
  EXPECT_EQ(back.selector, call.selector);
  EXPECT_TRUE(back.wantsReply);
  EXPECT_EQ(back.values, call.values);

  // An abandoned frame carries a reason instead of a selector and values, and the reason must
  // survive the round trip.
  XPCFrame abandoned;
  abandoned.kind = XPCFrameKind::abandoned;
  abandoned.callId = 9;
  abandoned.reason = XPCAbandonReason::tooLarge;
  XPCFrame a = decodeXPCFrame(frameBody(abandoned));
  EXPECT_EQ(a.kind, XPCFrameKind::abandoned);
  EXPECT_EQ(a.reason, XPCAbandonReason::tooLarge);
}

TEST(XPCFrame, StrictDecodingRefusesMalformedBodies) {
  XPCFrame reply;
  reply.kind = XPCFrameKind::reply;
  reply.callId = 1;
  reply.values = {std::string("ok")};
  // A well-formed reply whose layout the offsets below depend on. The id is little-endian: callId
  // 1 is the byte 01 followed by seven zeros.
  const std::string good = frameBody(reply);
  ASSERT_NO_THROW(decodeXPCFrame(good));

  std::string stringLengthPastEnd = good;
  // Byte 11 is the low byte of the 4-byte little-endian length. Setting it to 0x7f claims 127
  // bytes where only 2 follow.
  stringLengthPastEnd[11] = '\x7f';  // u8 kind, u64 id, u8 count, u8 type, then the length
  std::string badUTF8 = good;
  // Turns the "k" of "ok" into 0xff, so the string is no longer valid UTF-8 while its length stays
  // right.
  badUTF8.back() = '\xff';
  // A single value whose count field is 0xffffffff with nothing after it. Decoding must fail on
  // the count rather than read past the end.
  std::string hugeArray("\x02\x01\0\0\0\0\0\0\0\x01\x03\xff\xff\xff\xff", 15);
  std::string relativeURL("\x02\x01\0\0\0\0\0\0\0\x01\x02\x01\0\0\0a", 16);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"unknown kind", std::string("\x09\x01\0\0\0\0\0\0\0\0", 10)},
      {"unknown value type", std::string("\x02\x01\0\0\0\0\0\0\0\x01\x63", 11)},
      {"truncated id", std::string("\x02\x01\0\0", 4)},
      {"trailing byte", good + "x"},
      {"string past end", stringLengthPastEnd},
      {"invalid UTF-8", badUTF8},
      {"array count past end", hugeArray},
      {"relative URL", relativeURL},
      {"reply flag 2", std::string("\x01\x01\0\0\0\0\0\0\0\x01\0a\x02\0", 14)},
      {"overlong UTF-8", std::string("\x02\x01\0\0\0\0\0\0\0\x01\x01\x02\0\0\0\xC0\xAF", 17)},
  };
  // Every body must be refused with XPCDecodingError, not decoded partly.
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(decodeXPCFrame(body), XPCDecodingError);
  }
}

// Null passes only in the first slot, which is declared nullable. Null in the non-null string
// slot, a wrong type, and too few values each throw.
TEST(XPCFrame, SignatureCheckAllowsNullOnlyWhereDeclared) {
  std::vector<XPCArgument> declared{{T::data, true}, {T::string, false}};
  EXPECT_NO_THROW(checkXPCValues({XPCNull{}, std::string("x")}, declared, "s"));
  EXPECT_THROW(checkXPCValues({XPCData{}, XPCNull{}}, declared, "s"), XPCDecodingError);
  EXPECT_THROW(checkXPCValues({std::string("x"), std::string("x")}, declared, "s"), XPCDecodingError);
  EXPECT_THROW(checkXPCValues({XPCNull{}}, declared, "s"), XPCDecodingError);
}

// Valid text is returned unchanged. Each byte that cannot start or finish a sequence becomes
// U+FFFD (EF BF BD). The truncated pair E2 82 therefore yields two replacement characters, one per
// byte.
TEST(XPCFrame, ValidUTF8Repair) {
  EXPECT_EQ(makeValidUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(makeValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(makeValidUTF8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A test interface on both ends of a socket pair.
const XPCInterface& testInterface() {
  // All three methods take a reply block; twice and drop reply with one uint64, and echo takes and
  // returns a string. A function-local static gives both ends of each Pair the same interface
  // object.
  static const XPCInterface interface("Test", {
                                                  {"twiceWithReply:", "v24@0:8@?<v@?Q>16"},
                                                  {"dropWithReply:", "v24@0:8@?<v@?Q>16"},
                                                  {"echo:reply:", "v32@0:8@\"NSString\"16@?<v@?@\"NSString\">24"},
                                              });
  return interface;
}

// An exported object that misbehaves on purpose: twiceWithReply answers twice, dropWithReply never
// answers, and echo returns its argument. calls counts invocations, so tests can prove a bad frame
// never reached it.
class TestObject : public XPCExportedObject {
 public:
  std::atomic<int> calls{0};
  void invoke(const XPCMethod& method, std::vector<XPCValue> arguments, XPCReply reply) override {
    ++calls;
    if (method.selector == "twiceWithReply:") {
      reply({std::uint64_t{1}});
      reply({std::uint64_t{2}});
    } else if (method.selector == "echo:reply:") {
      reply({std::move(arguments[0])});
    }  // dropWithReply: the reply goes away unanswered
  }
};

// Two connections over one socket pair: the server end exports TestObject and the client end only
// calls. serverGone is fulfilled by the server's invalidation handler.
struct Pair {
  std::shared_ptr<XPCConnection> server, client;
  std::shared_ptr<TestObject> object = std::make_shared<TestObject>();
  std::promise<void> serverGone;

  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = XPCConnection::adopt(fds[0]);
    server->setExportedInterface(testInterface());
    server->setExportedObject(object);
    // The handler captures this and calls set_value, which throws if called twice, so it depends
    // on running once and on the Pair outliving it.
    server->setInvalidationHandler([this] { serverGone.set_value(); });
    server->resume();
    client = XPCConnection::adopt(fds[1]);
    client->setRemoteInterface(testInterface());
    client->resume();
  }
  // Invalidates both ends and then waits for both, so no handler that refers to the Pair or to
  // test locals runs after destruction.
  ~Pair() {
    client->invalidate();
    server->invalidate();
    client->waitUntilInvalidated();
    server->waitUntilInvalidated();
  }
};

TEST(XPCConnection, EveryCallIsAnsweredExactlyOnce) {
  Pair pair;
  std::atomic<int> replies{0}, errors{0};
  std::promise<std::uint64_t> first;
  // Only the first reply fulfils the promise, because a second set_value would throw. The counter
  // records whether a second reply arrives at all.
  pair.client->call("twiceWithReply:", {}, [&](std::vector<XPCValue> v) {
    if (replies++ == 0) first.set_value(std::get<std::uint64_t>(v[0]));
  }, [&](const XPCError&) { ++errors; });
  EXPECT_EQ(first.get_future().get(), 1u);

  std::promise<XPCError::Code> dropped;
  // The exported object lets its reply go unanswered, and the caller learns this through the error
  // handler with replyDropped instead of waiting forever.
  pair.client->call("dropWithReply:", {}, [&](std::vector<XPCValue>) { ++replies; },
                    [&](const XPCError& error) { dropped.set_value(error.code()); });
  EXPECT_EQ(dropped.get_future().get(), XPCError::Code::replyDropped);

  // The connection is intact: the second reply was never sent.
  std::promise<std::string> echoed;
  pair.client->call("echo:reply:", {std::string("x")},
                    [&](std::vector<XPCValue> v) { echoed.set_value(std::get<std::string>(v[0])); });
  EXPECT_EQ(echoed.get_future().get(), "x");
  // One reply in total: the dropped call's success handler never ran, and the second answer from
  // twiceWithReply was not delivered.
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_TRUE(pair.client->isValid());
}

// Each call is refused locally with invalid_argument: an unknown selector, an int64 where a string
// is declared, and a string that is not valid UTF-8. None of these refusals invalidates the
// connection.
TEST(XPCConnection, CallerRefusesWhatItCannotSend) {
  Pair pair;
  EXPECT_THROW(pair.client->call("nope:", {}), std::invalid_argument);
  EXPECT_THROW(pair.client->call("echo:reply:", {std::int64_t{1}}), std::invalid_argument);
  EXPECT_THROW(pair.client->call("echo:reply:", {std::string("\xff")}), std::invalid_argument);
  EXPECT_TRUE(pair.client->isValid());
}

// Each case writes raw bytes into a fresh socket pair. The server must invalidate without calling
// the object and must close its end.
TEST(XPCConnection, MalformedOrMistypedFramesInvalidateWithoutReachingTheHandler) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  XPCFrame wrongType;
  wrongType.kind = XPCFrameKind::call;
  wrongType.callId = 1;
  wrongType.selector = "echo:reply:";
  wrongType.wantsReply = true;
  wrongType.values = {std::int64_t{3}};
  XPCFrame unknown = wrongType;
  unknown.selector = "unknown:";
  unknown.values = {};
  XPCFrame noReplyFlag = wrongType;
  noReplyFlag.values = {std::string("x")};
  noReplyFlag.wantsReply = false;
  std::string wrongTypeBytes, unknownBytes, noReplyBytes;
  appendXPCFrame(wrongTypeBytes, wrongType);
  appendXPCFrame(unknownBytes, unknown);
  appendXPCFrame(noReplyBytes, noReplyFlag);
  const Case cases[] = {
      {"garbage", std::string("\x05\0\0\0hello", 9)},
      {"oversized", std::string("\xff\xff\xff\x7f", 4)},
      {"wrong argument type", wrongTypeBytes},
      {"unknown selector", unknownBytes},
      {"reply flag mismatch", noReplyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto object = std::make_shared<TestObject>();
    std::promise<void> gone;
    auto server = XPCConnection::adopt(fds[0]);
    server->setExportedInterface(testInterface());
    server->setExportedObject(object);
    server->setInvalidationHandler([&] { gone.set_value(); });
    server->resume();
    // Writing to the raw descriptor bypasses any client connection, so the server receives the
    // bytes with no sender-side checks.
    ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    // The 5-second bound turns a hang into a failure. For the oversized case, where no body
    // follows, it shows the prefix alone is refused.
    EXPECT_EQ(gone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    server->waitUntilInvalidated();
    EXPECT_EQ(object->calls.load(), 0);
    char byte;
    // A read that returns 0 is end of file, meaning the server closed its descriptor.
    EXPECT_EQ(read(fds[1], &byte, 1), 0);  // the peer sees the connection closed
    close(fds[1]);
  }
}

// Invalidating the server reaches the client as a closed connection. A call made afterwards is
// reported to its error handler with connectionInvalid, not thrown.
TEST(XPCConnection, InvalidationFailsPendingCallsAndRunsTheHandlerOnce) {
  Pair pair;
  std::promise<XPCError::Code> failed;
  pair.server->invalidate();
  // Waiting for the server's handler before the client's invalidation keeps the order fixed.
  pair.serverGone.get_future().wait();
  pair.client->waitUntilInvalidated();
  EXPECT_FALSE(pair.client->isValid());
  pair.client->call("echo:reply:", {std::string("x")}, {},
                    [&](const XPCError& error) { failed.set_value(error.code()); });
  EXPECT_EQ(failed.get_future().get(), XPCError::Code::connectionInvalid);
}

}  // namespace

namespace {

// Calls go the other way, to an end that exports no object. That end drops the call with
// replyDropped but stays connected, and calls in the original direction still work.
TEST(XPCConnection, APeerThatExportsNothingDropsCallsAndStaysConnected) {
  Pair pair;  // the client end exports nothing
  pair.server->setRemoteInterface(testInterface());
  std::promise<XPCError::Code> dropped;
  pair.server->call("echo:reply:", {std::string("x")}, [](std::vector<XPCValue>) {},
                    [&](const XPCError& error) { dropped.set_value(error.code()); });
  EXPECT_EQ(dropped.get_future().get(), XPCError::Code::replyDropped);
  std::promise<std::string> echoed;
  pair.client->call("echo:reply:", {std::string("y")},
                    [&](std::vector<XPCValue> v) { echoed.set_value(std::get<std::string>(v[0])); });
  EXPECT_EQ(echoed.get_future().get(), "y");
  EXPECT_TRUE(pair.server->isValid());
  EXPECT_TRUE(pair.client->isValid());
}

}  // namespace
