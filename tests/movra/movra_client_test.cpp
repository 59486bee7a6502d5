/*
 * Drives MovraClient from its settings down to the bytes on the wire. Most tests send through a
 * real CurlTransport to a local movra-sink, which records requests with their connection number
 * and can be told to fail in chosen ways; others put a transport with prepared answers in its
 * place, to fix the order of outcomes. What is checked is the contract the caller depends on: a
 * post returns data, returns nothing when the answer is final, or throws MovraRetryLaterException
 * when its event must be kept. The log lines are compared word for word, so a changed text in the
 * client has to be changed here too.
 */
#include "movra/movra_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/stop_source.h"
#include "log_capture.h"
#include "movra/curl_transport.h"
#include "sink_fixture.h"

namespace mra::movra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using mra::testing::LogCapture;
using mra::testing::SinkServer;

// The sink is started with this token and client_for() sends it, so the two agree unless a test
// brings its own.
const std::string TOKEN = "sink-token";
// Built from the same version macro as the client's, so that a new agent version does not break
// the header tests.
const std::string USER_AGENT = std::string("movra-radio-agent/") + MRA_VERSION_TEXT + ", trbonet/4.8.0.926";

// Gives equal values at each call, so a test can post one and compare the body received with the
// text of another. The name is not ASCII, which makes the escaping part of what is sent.
common::Observation sample_observation() {
  common::Observation o;
  o.manufacturer_id = "trbonet-1001";
  o.subject_name = "Unit \xc3\xa9";
  o.recorded_at = common::make_utc(2024, 3, 5, 7, 8, 9);
  o.lon = 24.5;
  o.lat = 60.25;
  o.additional["radio_state"] = "online";
  return o;
}

// Ends the one WARNING that opens a spell of failed posts; the reason stands in front of it.
const std::string SPELL_TAIL = "; further failures are logged at debug level until it answers";

// With no transport given the client makes its own, which opens a new connection for each request.
// The provider key K is what gives the path sensors/movraradioagent/K/status that the tests below
// expect.
MovraClient client_for(const std::string& service_url, std::shared_ptr<HttpTransport> transport = {}) {
  return MovraClient(common::SectionMap{{"service_url", service_url}, {"token", TOKEN}, {"provider_key", "K"}}, {},
                     std::move(transport));
}

// Sets the drop alone and leaves the other faults at their defaults.
sink::Faults dropping(sink::Drop drop) {
  sink::Faults faults;
  faults.drop = drop;
  return faults;
}

// --- construction and URLs --------------------------------------------------------------

struct RootCase {
  // The setting as an operator writes it; its path matters when api_path is relative.
  std::string service_url;
  // Empty stands for a setting that is not there, not for one set to an empty text.
  std::string api_path;
  std::string root;
};

class ServiceRootTest : public ::testing::TestWithParam<RootCase> {};

// The path is resolved as a link on a web page would be: a relative one replaces what follows the
// last slash, one with a leading slash replaces the whole path, and a full URL replaces
// everything.
TEST_P(ServiceRootTest, ResolvesTheApiPathAgainstTheServiceUrl) {
  const auto& c = GetParam();
  common::SectionMap settings{{"service_url", c.service_url}};
  if (!c.api_path.empty()) settings["api_path"] = c.api_path;
  ::testing::internal::CaptureStdout();
  // The constructor itself prints the root, so standard output must be captured before the client
  // is made.
  MovraClient client(settings, {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "service_root: " + c.root + "\n");
  EXPECT_EQ(client.service_root(), c.root);
}

// Rows two and three differ by one slash: "api/v1.0" against /x/y drops the y and gives
// /x/api/v1.0, against /x/y/ it gives /x/y/api/v1.0. With no service URL the path is left as it
// is, which is no usable URL but does not make the constructor fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRootTest,
    ::testing::Values(RootCase{"https://movra.example/x/y", "", "https://movra.example/api/v1.0"},
                      RootCase{"https://movra.example/x/y", "api/v1.0", "https://movra.example/x/api/v1.0"},
                      RootCase{"https://movra.example/x/y/", "api/v1.0", "https://movra.example/x/y/api/v1.0"},
                      RootCase{"https://movra.example/x", "https://api.example/v2", "https://api.example/v2"},
                      RootCase{"", "", "/api/v1.0"},
                      RootCase{"", "api/v2", "api/v2"}));

// The arguments win one by one over the settings of the same meaning.
TEST(MovraClientTest, ArgumentsOverrideSettingsUnlessEmpty) {
  const common::SectionMap settings{{"service_url", "https://from.settings"}, {"api_path", "/s"},
                                    {"token", "t"}, {"provider_key", "settings-key"}};
  MovraClient overridden(settings, {"https://from.args", "/a", "u", "args-key"});
  EXPECT_EQ(overridden.service_root(), "https://from.args/a");
  EXPECT_EQ(overridden.provider_key(), "args-key");
  // An empty argument counts as not given, so a caller may pass on unset options without wiping
  // out the settings.
  MovraClient empty_args(settings, {"", "", "", ""});
  EXPECT_EQ(empty_args.service_root(), "https://from.settings/s");
  EXPECT_EQ(empty_args.provider_key(), "settings-key");
  EXPECT_EQ(empty_args.user_agent(), USER_AGENT);
}

// The root and the path are joined with one slash and not tidied: a root ending in a slash gives
// two in a row.
TEST(MovraClientTest, JoinsUrlsAsTheyAreAndEncodesTheProviderKey) {
  MovraClient base_with_path(common::SectionMap{{"service_url", "https://m.example/x/y"}, {"provider_key", "K"}}, {});
  EXPECT_EQ(base_with_path._movra_url(base_with_path.status_path()),
            "https://m.example/api/v1.0/sensors/movraradioagent/K/status");
  MovraClient trailing_slash(common::SectionMap{{"service_url", "https://m.example"}, {"api_path", "/api/"}}, {});
  EXPECT_EQ(trailing_slash._movra_url("status"), "https://m.example/api//status");
  // Without the encoding the slash in "a/b c?" would split the path in two and the question mark
  // would begin a query.
  MovraClient odd_key(common::SectionMap{{"provider_key", "a/b c?"}}, {});
  EXPECT_EQ(odd_key.status_path(), "sensors/movraradioagent/a%2Fb%20c%3F/status");
}

// --- against movra-sink -----------------------------------------------------------------

TEST(MovraClientWireTest, GetSendsTheTableHeadersInOrderAndNothingElse) {
  // One GET against a healthy sink, whose record of the request is then compared.
  SinkServer server(TOKEN);
  auto client = client_for(server.url());
  // The result is what stands under "data" in the answer, already unwrapped.
  const auto me = client.get_me();
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ((*me)["username"], "movra-sink");
  const auto requests = server.sink().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1.0/user/me");
  // ElementsAre fixes the order and the number of headers, so one that libcurl adds by itself,
  // such as its usual Accept, fails the test.
  EXPECT_THAT(requests[0].headers,
              ElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(server.sink().port())),
                          Pair("User-Agent", USER_AGENT), Pair("Authorization", "Bearer " + TOKEN),
                          Pair("Accept-Type", "application/json"), Pair("X-ZTB-APPLICATION-ID", "radios")));
}

TEST(MovraClientWireTest, PostSendsTheTableHeadersInOrderAndTheBodyByteExact) {
  SinkServer server(TOKEN);
  // Another host name than in the GET test, to show that the Host header follows the URL.
  auto client = client_for(server.url("localhost"));
  const auto data = client.post_observation(sample_observation());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["message_key"], "observation");
  const auto requests = server.sink().requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = common::json_text(sample_observation().to_json());
  EXPECT_EQ(requests[0].body, body);
  EXPECT_THAT(body, HasSubstr(R"("subject_name": "Unit \u00e9")"));
  EXPECT_EQ(requests[0].target, "/api/v1.0/sensors/movraradioagent/K/status");
  // Content-Type comes ahead of the headers shared with the GET and Content-Length after them. The
  // length counts the bytes of the escaped text, not the characters of the name.
  EXPECT_THAT(requests[0].headers,
              ElementsAre(Pair("Host", "localhost:" + std::to_string(server.sink().port())),
                          Pair("Content-Type", "application/json"), Pair("User-Agent", USER_AGENT),
                          Pair("Authorization", "Bearer " + TOKEN), Pair("Accept-Type", "application/json"),
                          Pair("X-ZTB-APPLICATION-ID", "radios"),
                          Pair("Content-Length", std::to_string(body.size()))));
}

// The connection number of each request in order of arrival. The sink counts connections from 1,
// so equal neighbours mean that a connection was reused.
std::vector<std::uint64_t> connections_of(const sink::MovraSink& sink) {
  std::vector<std::uint64_t> out;
  for (const auto& r : sink.requests()) out.push_back(r.connection);
  return out;
}

// GET and POST are mixed, so neither kind may hold on to a connection for the other.
TEST(MovraClientWireTest, EveryRequestOpensItsOwnConnection) {
  SinkServer server(TOKEN);
  auto client = client_for(server.url());
  ASSERT_TRUE(client.pulse().has_value());
  ASSERT_TRUE(client.post_heartbeat(common::Json{{"message_key", "heartbeat"}}).has_value());
  ASSERT_TRUE(client.pulse().has_value());
  // The sink would have served all three on one connection.
  EXPECT_THAT(connections_of(server.sink()), ElementsAre(1u, 2u, 3u));
}

// The fresh client takes connection 1 for its one post; the kept one opens connection 2 and stays
// on it for three.
TEST(MovraClientWireTest, AKeptAliveTransportSendsTheSameRequestsOnOneConnection) {
  SinkServer server(TOKEN);
  auto fresh = client_for(server.url());
  // The second argument asks the transport to keep its connection open between requests.
  auto kept = client_for(server.url(), std::make_shared<CurlTransport>(DEFAULT_TIMEOUT, true));
  ASSERT_TRUE(fresh.post_observation(sample_observation()).has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept.post_observation(sample_observation()).has_value());
  EXPECT_THAT(connections_of(server.sink()), ElementsAre(1u, 2u, 2u, 2u));
  const auto requests = server.sink().requests();
  // Request 0 came from the fresh client, so equality with it shows that keeping the connection
  // changes neither the headers nor the body.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].headers, requests[0].headers) << i;
    EXPECT_EQ(requests[i].body, requests[0].body) << i;
  }
}

// A connection that failed must not be used again, or one cut would make the posts after it fail
// as well.
TEST(MovraClientWireTest, AKeptConnectionThatFailsIsDroppedAndTheNextRequestGetsANewOne) {
  SinkServer server(TOKEN);
  auto kept = client_for(server.url(), std::make_shared<CurlTransport>(DEFAULT_TIMEOUT, true));
  ASSERT_TRUE(kept.post_observation(sample_observation()).has_value());
  // Set after the first post, so that the drop hits a connection that already worked once.
  server.sink().set_faults(dropping(sink::Drop::close));
  EXPECT_THROW(kept.post_observation(sample_observation()), MovraRetryLaterException);
  server.sink().set_faults({});
  ASSERT_TRUE(kept.post_observation(sample_observation()).has_value());
  ASSERT_TRUE(kept.post_observation(sample_observation()).has_value());
  // libcurl sends a request again, once, on a new connection when a reused one gave no answer
  // (the service may have closed it as idle): the failed post may arrive twice, as a post
  // retried after a cut connection does.
  const auto c = connections_of(server.sink());
  // Counted from the end, because the failed post may be there once or twice. The connections are
  // 1, 1, 2, 2 if it was sent once and 1, 1, 2, 3, 3 if libcurl repeated it: the last two are
  // equal in both cases, and higher than the one before them.
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c[0], 1u);
  EXPECT_EQ(c[1], 1u);
  EXPECT_EQ(c[c.size() - 1], c[c.size() - 2]);
  EXPECT_GT(c[c.size() - 2], c[c.size() - 3]);
}

// Each kind of "cannot reach the service in time", GET and POST alike: the last three read
// the whole request and then lose the answer.
enum class Outage {
  // How each of these is brought about stands in the switch of the test below. They differ in how
  // far the request gets, yet the client must treat them alike.
  refused_port,
  untrusted_ca,
  read_timeout,
  connections_closed,
  closed_after_request,
  reset_after_request,
  answer_cut_short,
  answer_trickles
};

// Each outage with a fresh connection per request and with a kept-alive one.
class OutageTest : public ::testing::TestWithParam<std::tuple<Outage, bool>> {};

// The post throws because its event would be lost otherwise; the GET has nothing to keep, so it
// returns empty and logs.
TEST_P(OutageTest, PostAsksForARetryAndGetReturnsNothingAfterTwoWarnings) {
  SinkServer server(TOKEN);
  std::string url = server.url();
  const bool keep_alive = std::get<1>(GetParam());
  auto transport = std::make_shared<CurlTransport>(DEFAULT_TIMEOUT, keep_alive);
  std::unique_ptr<mra::testing::TempFile> other_ca;
  switch (std::get<0>(GetParam())) {
    case Outage::refused_port:
      // The address is valid but nobody listens there, so the connection is refused at once
      // instead of running into a timeout.
      url = "https://127.0.0.1:" + std::to_string(mra::testing::closed_port());
      break;
    case Outage::untrusted_ca:
      // Held by a pointer declared ahead of the switch, so that the file object lives on until
      // both requests below are done: the bundle is read when a request is made, not when its path
      // is set.
      other_ca = std::make_unique<mra::testing::TempFile>("other-ca", sink::make_throwaway_tls().ca_cert_pem);
      set_ca_bundle(other_ca->path());
      break;
    case Outage::read_timeout:
      transport =
          std::make_shared<CurlTransport>(Timeouts{std::chrono::seconds(2), std::chrono::milliseconds(200)}, keep_alive);
      // The sink holds its answer back for 30 s, so the 200 ms read timeout ends the request long
      // before.
      server.sink().set_faults({0, std::chrono::seconds(30), false});
      break;
    case Outage::connections_closed:
      // Here the connections themselves are closed; the drops below let the request arrive first.
      server.sink().set_faults({0, std::chrono::milliseconds(0), true});
      break;
    case Outage::closed_after_request:
      server.sink().set_faults(dropping(sink::Drop::close));
      break;
    case Outage::reset_after_request:
      server.sink().set_faults(dropping(sink::Drop::reset));
      break;
    case Outage::answer_cut_short:
      server.sink().set_faults(dropping(sink::Drop::truncate));
      break;
    case Outage::answer_trickles: {
      // A byte every 100 ms never trips the 500 ms read timeout; the whole request's limit ends it.
      transport = std::make_shared<CurlTransport>(
          Timeouts{std::chrono::seconds(2), std::chrono::milliseconds(500), std::chrono::milliseconds(1500)}, keep_alive);
      // The fault stays set for the GET as well, so both requests run until their limit of 1500
      // ms.
      sink::Faults trickling;
      trickling.trickle = std::chrono::milliseconds(100);
      server.sink().set_faults(trickling);
      break;
    }
  }
  // Made after the switch, which may have replaced the URL or the transport.
  auto client = client_for(url, transport);
  LogCapture cap("MovraClient");
  const std::string status_url = url + "/api/v1.0/sensors/movraradioagent/K/status";

  // A plain EXPECT_THROW would not show the text of the exception, which is checked too.
  try {
    client.post_heartbeat(common::Json{{"message_key", "heartbeat"}});
    ADD_FAILURE() << "no MovraRetryLaterException";
  } catch (const MovraRetryLaterException& e) {
    EXPECT_STREQ(e.what(), "Failed to post to MOVRA.");
  }
  // The warning, then, as the post starts a spell of failures, the transport's reason.
  EXPECT_THAT(cap.lines(), ElementsAre("WARNING Timeout when posting to MOVRA. " + status_url,
                                       ::testing::AllOf(::testing::StartsWith("WARNING MOVRA cannot be reached: "),
                                                        ::testing::EndsWith(SPELL_TAIL))));

  // The GET logs its own warning and pulse() adds the second. The transport's reason is missing
  // here, since the spell of failures belongs to posts.
  cap.clear();
  EXPECT_FALSE(client.pulse().has_value());
  EXPECT_THAT(cap.lines(), ElementsAre("WARNING Timemout in request for MOVRA resource. " + url + "/api/v1.0/status",
                                       "WARNING Failure in GET to MOVRA status"));
}

// A listener that takes connections and never says a word: a TLS handshake with it waits until
// the connect timeout, which the test makes longer than any test runs.
class SilentListener {
 public:
  // The port in the address stays 0, which lets the system pick a free one, so that tests running
  // side by side do not collide.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening is enough for a client's TCP connect to succeed, even before accept(); it is the
    // TLS handshake after it that gets no reply.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    // Asks for the port the system chose; it comes in network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closes the accepted connections along with the listening socket, as nothing else owns them.
  ~SilentListener() {
    for (const int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  // A copy would hold the same descriptors and close them a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Blocks until a client connects: from then on its request is in flight.
  void wait_for_connection() { accepted_.push_back(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_;
  int port_ = 0;
  // Accepted connections are kept open until the end. Closing one would end the client's handshake
  // with an error, and the test needs it to go on waiting.
  std::vector<int> accepted_;
};

// The parameter is the transport's keep-alive setting.
class TransportStopTest : public ::testing::TestWithParam<bool> {};

// A stop ends a post in flight at once instead of after its deadline: the post asks for a retry
// (its event stays queued) and nothing is logged against the service; a request after the stop
// ends before it starts.
TEST_P(TransportStopTest, AStopEndsTheRequestInFlightQuietly) {
  const SinkServer trusted(TOKEN);  // only for its CA bundle: the requests go to the silent one
  SilentListener silent;
  common::StopSource stop;
  // Far longer than a stop takes: without it the post would end in a timeout, and be logged.
  const std::chrono::seconds long_wait(20);
  // The transport looks at the stop source through this pointer during later requests too, so the
  // source is declared first and outlives it.
  auto transport = std::make_shared<CurlTransport>(Timeouts{long_wait, long_wait, long_wait}, GetParam(), &stop);
  auto client = client_for("https://127.0.0.1:" + std::to_string(silent.port()), transport);
  LogCapture cap("MovraClient");

  // The post blocks, so it runs on a thread of its own. The lambda hands back the exception's
  // text, which lets the main thread tell a retry from a normal return.
  auto posting = std::async(std::launch::async, [&client]() -> std::string {
    try {
      client.post_heartbeat(common::Json{{"message_key", "heartbeat"}});
      return "no exception";
    } catch (const MovraRetryLaterException& e) {
      return e.what();
    }
  });
  // Must come before the stop: a stop requested earlier would end the post before it starts and
  // leave the case of a request in flight untested.
  silent.wait_for_connection();
  stop.request_stop();
  // Waits for the thread to end, so the client is used by one thread at a time from here on.
  EXPECT_EQ(posting.get(), "Failed to post to MOVRA.");
  // The client is still usable after the stop: a GET comes back empty and leaves no warning,
  // unlike in an outage.
  EXPECT_FALSE(client.pulse().has_value());
  EXPECT_THAT(cap.lines(), ::testing::IsEmpty());

  // Sent past the client, which does not show its caller that the outcome was a stop and not a
  // failure.
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const HttpResult result = transport->send(request);
  EXPECT_EQ(result.outcome, HttpResult::Outcome::stopped);
  EXPECT_EQ(result.error, "the program is stopping");
}

// Bool() gives false and true: a new connection for each request, then a kept one.
INSTANTIATE_TEST_SUITE_P(FreshAndKeptConnections, TransportStopTest, ::testing::Bool());

// Eight outages with two connection settings make 16 tests.
INSTANTIATE_TEST_SUITE_P(Kinds, OutageTest,
                         ::testing::Combine(::testing::Values(Outage::refused_port, Outage::untrusted_ca,
                                                              Outage::read_timeout, Outage::connections_closed,
                                                              Outage::closed_after_request,
                                                              Outage::reset_after_request, Outage::answer_cut_short,
                                                              Outage::answer_trickles),
                                            ::testing::Bool()));

// The sink's drops are the failures libcurl names: the request arrives whole, no answer does.
struct DropCase {
  // Becomes the last part of the test's name, so letters, digits and underscores are all it may
  // hold.
  const char* name;
  sink::Drop drop;
  // A part of libcurl's message, as the rest can hold details that change from run to run.
  const char* curl_error;
};

class DropTest : public ::testing::TestWithParam<DropCase> {};

// Looks at the transport's own result, where the outage tests above see what the client makes of
// it.
TEST_P(DropTest, TheRequestArrivesAndTheTransportReportsNoAnswer) {
  SinkServer server(TOKEN, dropping(GetParam().drop));
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = server.url() + "/api/v1.0/sensors/movraradioagent/K/status";
  request.headers = {{"Authorization", "Bearer " + TOKEN}, {"Content-Type", "application/json"}};
  request.body = R"({"message_key": "heartbeat"})";
  const HttpResult result = CurlTransport().send(request);
  EXPECT_EQ(result.outcome, HttpResult::Outcome::unreachable);
  EXPECT_THAT(result.error, HasSubstr(GetParam().curl_error));
  // Exactly one: the connection is new, so libcurl's second try for a reused connection does not
  // come into play.
  ASSERT_EQ(server.sink().request_count(), 1u);
  EXPECT_EQ(server.sink().requests()[0].body, request.body);
}

// The lambda names each test after its row, so a failure reads "close" or "reset" and not a
// number.
INSTANTIATE_TEST_SUITE_P(Kinds, DropTest,
                         ::testing::Values(DropCase{"close", sink::Drop::close, "Empty reply from server"},
                                           DropCase{"reset", sink::Drop::reset, "Recv failure"},
                                           DropCase{"truncate", sink::Drop::truncate, "transfer closed with "}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transport whose every answer a test gives, in turn.
class QueuedTransport final : public HttpTransport {
 public:
  // The answers are used up from front to back, one for each request, whatever the request says.
  explicit QueuedTransport(std::vector<HttpResult> results) : results_(std::move(results)) {}
  HttpResult send(const HttpRequest&) override {
    // A request more than planned is an error in the test or an unexpected retry, and must not
    // pass as an outage. logic_error is neither a result nor the client's retry exception, so it
    // stands out.
    if (next_ >= results_.size()) throw std::logic_error("no answer left");
    return results_[next_++];
  }

 private:
  std::vector<HttpResult> results_;
  // Index of the next answer, which is also the number of requests answered so far.
  size_t next_ = 0;
};

// A result with no HTTP answer behind it: the outcome says how it failed and the error carries the
// words that end up in the log.
HttpResult no_answer(HttpResult::Outcome outcome, std::string error) {
  HttpResult r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

// The default body has the "data" member the client looks for, so a 200 without a body of its own
// counts as a success.
HttpResult answered(long status, std::string body = R"({"data": {}})") {
  HttpResult r;
  r.outcome = HttpResult::Outcome::response;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// How libcurl's failures are classified, and that a post keeps its event after each of them,
// listed or not: only an answer is final.
struct OutcomeCase {
  CURLcode code;
  // Separates two meanings of CURLE_ABORTED_BY_CALLBACK: with true the abort counts as
  // unreachable, like a timeout, with false as failed. The rows for other codes leave it false.
  bool idle_abort;
  HttpResult::Outcome outcome;
};

// Unreachable means that the way to the service or the answer failed, failed means that the
// request could not be made or handled on this side. The distinction decides the log lines, not
// whether the event is kept.
TEST(CurlFailureTest, EveryFailureIsClassifiedAndNoneOfThemEndsThePost) {
  using O = HttpResult::Outcome;
  const OutcomeCase cases[] = {
      {CURLE_GOT_NOTHING, false, O::unreachable},       {CURLE_RECV_ERROR, false, O::unreachable},
      {CURLE_SEND_ERROR, false, O::unreachable},        {CURLE_PARTIAL_FILE, false, O::unreachable},
      {CURLE_OPERATION_TIMEDOUT, false, O::unreachable}, {CURLE_COULDNT_CONNECT, false, O::unreachable},
      {CURLE_COULDNT_RESOLVE_HOST, false, O::unreachable}, {CURLE_ABORTED_BY_CALLBACK, true, O::unreachable},
      {CURLE_ABORTED_BY_CALLBACK, false, O::failed},    {CURLE_UNSUPPORTED_PROTOCOL, false, O::failed},
      {CURLE_URL_MALFORMAT, false, O::failed},          {CURLE_WRITE_ERROR, false, O::failed},
      {CURLE_OUT_OF_MEMORY, false, O::failed},          {CURLE_UNKNOWN_OPTION, false, O::failed},
      {CURLE_NOT_BUILT_IN, false, O::failed},           {CURLE_BAD_FUNCTION_ARGUMENT, false, O::failed},
      {CURLE_FAILED_INIT, false, O::failed},            {CURLE_TOO_MANY_REDIRECTS, false, O::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << curl_easy_strerror(c.code) << " (" << c.code << ") idle " << c.idle_abort);
    const O outcome = failure_outcome(c.code, c.idle_abort);
    EXPECT_EQ(outcome, c.outcome);
    // A new client with a single prepared answer for each row, so no spell of failures carries
    // over from the row before.
    auto client = client_for("https://movra.test",
                             std::make_shared<QueuedTransport>(std::vector{no_answer(outcome, curl_easy_strerror(c.code))}));
    // Starts at the value a failed post must not report, so an observer that is never called fails
    // the check below.
    PostResult seen = PostResult::ok;
    client.set_post_observer([&seen](PostKind, PostResult result) { seen = result; });
    EXPECT_THROW(client.post_heartbeat(common::Json{{"message_key", "heartbeat"}}), MovraRetryLaterException);
    EXPECT_EQ(seen, PostResult::retry);
  }
}

// A slow TLS handshake is within the connect timeout; the read timeout only starts with the
// request, so a handshake longer than it does not end the request. The read timeout leaves a
// sanitizer build on a busy machine time to answer; the handshake outlasts it by a second.
TEST(MovraClientWireTest, TheReadTimeoutStartsWhenTheRequestIsSent) {
  // The handshake takes 2500 ms: more than the read timeout of 1500 ms, less than the connect
  // timeout of 10 s. If the read timeout ran from the start of the connection, both requests below
  // would fail.
  sink::Faults slow_handshake;
  slow_handshake.handshake_delay = std::chrono::milliseconds(2500);
  SinkServer server(TOKEN, slow_handshake);
  auto client = client_for(server.url(), std::make_shared<CurlTransport>(
                                             Timeouts{std::chrono::seconds(10), std::chrono::milliseconds(1500)}));
  LogCapture cap("MovraClient");
  EXPECT_TRUE(client.get_me().has_value());
  EXPECT_TRUE(client.post_heartbeat(common::Json{{"message_key", "heartbeat"}}).has_value());
  // An empty log shows that neither request had to be tried again or reported.
  EXPECT_THAT(cap.lines(), ::testing::IsEmpty());
  EXPECT_EQ(server.sink().request_count(), 2u);
}

// A 500 is a final answer: the post returns empty instead of throwing, so the caller lets go of
// the event.
TEST(MovraClientWireTest, A500IsLoggedAndSwallowed) {
  SinkServer server(TOKEN, {500, std::chrono::milliseconds(0), false});
  auto client = client_for(server.url());
  LogCapture cap("MovraClient");
  EXPECT_FALSE(client.post_observation(sample_observation()).has_value());
  // The body of the answer goes to INFO and the error, with its path and status, to ERROR.
  EXPECT_THAT(cap.messages(log::Level::info), ElementsAre(R"(Failed post observation: {"error": "injected fault"})"));
  EXPECT_THAT(cap.messages(log::Level::error),
              ElementsAre("Posting observation. provider_key: K, path: sensors/movraradioagent/K/status, "
                          "message: <no response text>\nMovraClientException: MOVRA API Response is 500"));

  // A GET that gets the same 500 leaves a single warning, as the service did answer; the outage
  // tests expect a line about the request as well.
  cap.clear();
  EXPECT_FALSE(client.get_me().has_value());
  EXPECT_THAT(cap.lines(), ElementsAre("WARNING Failure in GET to MOVRA user/me"));
}

// What an answer of 400 or above makes of a POST: "not now" answers are retried like a timeout,
// with the wait their Retry-After asks for; every other one is final, so that a request the
// service refuses for its content cannot hold the queue for ever.
struct RefusalCase {
  // The status the sink is told to answer with.
  int status;
  // The text of the Retry-After header; empty for an answer without one.
  const char* retry_after;
  bool retried;
  // The wait the exception must carry. Nothing means that the service gave no usable one and the
  // caller picks its own.
  std::optional<std::chrono::seconds> wait;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The sink gives the same answer to any request, so the status and the header alone decide which
// branch the client takes.
TEST_P(RefusalTest, NotNowAnswersAreRetriedOthersAreFinal) {
  const RefusalCase c = GetParam();
  sink::Faults faults;
  faults.status = c.status;
  faults.retry_after = c.retry_after;
  SinkServer server(TOKEN, faults);
  auto client = client_for(server.url());
  LogCapture cap("MovraClient");
  const std::string status_url = server.url() + "/api/v1.0/sensors/movraradioagent/K/status";
  if (c.retried) {
    try {
      client.post_observation(sample_observation());
      ADD_FAILURE() << "no MovraRetryLaterException";
    } catch (const MovraRetryLaterException& e) {
      EXPECT_STREQ(e.what(), "Failed to post to MOVRA.");
      EXPECT_EQ(e.retry_after(), c.wait);
    }
    // The first line names the URL and the status, the second opens the spell of failures. Each
    // row has a new client, so the second is a WARNING in each of them.
    EXPECT_THAT(cap.messages(log::Level::warning),
                ElementsAre("Timeout when posting to MOVRA. " + status_url + " answered " + std::to_string(c.status),
                            "MOVRA cannot be reached: it answered " + std::to_string(c.status) + SPELL_TAIL));
  } else {
    EXPECT_FALSE(client.post_observation(sample_observation()).has_value());
    EXPECT_THAT(cap.messages(log::Level::error),
                ElementsAre(HasSubstr("MovraClientException: MOVRA API Response is " + std::to_string(c.status))));
  }
  // The client itself sends a refused post once; trying again is left to the caller that catches
  // the exception.
  EXPECT_EQ(server.sink().request_count(), 1u);
}

// A wait is capped at 300 s, so 86400 becomes 300 while 120 stays as it is. "soon" is no number of
// seconds and counts as no wait. The 500 with a Retry-After of 5 shows that the header does not
// turn a final answer into a retry.
INSTANTIATE_TEST_SUITE_P(Statuses, RefusalTest,
                         ::testing::Values(RefusalCase{503, "", true, std::nullopt},
                                           RefusalCase{503, "7", true, std::chrono::seconds(7)},
                                           RefusalCase{429, "120", true, std::chrono::seconds(120)},
                                           RefusalCase{429, "86400", true, std::chrono::seconds(300)},
                                           RefusalCase{502, "soon", true, std::nullopt},
                                           RefusalCase{504, "", true, std::nullopt},
                                           RefusalCase{500, "5", false, std::nullopt},
                                           RefusalCase{501, "", false, std::nullopt},
                                           RefusalCase{400, "", false, std::nullopt},
                                           RefusalCase{404, "", false, std::nullopt}),
                         [](const auto& info) {
                           // The index keeps the names apart: both 429 rows would otherwise be
                           // "429_with_retry_after", and GoogleTest needs unique names.
                           return std::to_string(info.param.status) + "_" +
                                  (info.param.retry_after[0] != '\0' ? "with_retry_after" : "without") + "_" +
                                  std::to_string(info.index);
                         });

// The sink is told to answer 200 with the body it uses for faults, which has no "data" member:
// success by its status, useless by its content.
TEST(MovraClientWireTest, ASuccessBodyWithoutDataFailsTheGetAndIsLoggedForThePost) {
  SinkServer server(TOKEN, {200, std::chrono::milliseconds(0), false});
  auto client = client_for(server.url());
  LogCapture cap("MovraClient");
  // For the post the answer is final in spite of its content, so it is logged and not thrown as a
  // retry.
  EXPECT_FALSE(client.post_heartbeat(common::Json{{"message_key", "heartbeat"}}).has_value());
  const auto errors = cap.messages(log::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  // There is an answer text this time, so it stands where other errors say "<no response text>".
  EXPECT_THAT(errors[0], HasSubstr(R"(path: sensors/movraradioagent/K/status, message: {"error": "injected fault"})"));

  // get_me() lets the JSON error out to its caller, while pulse() turns the same answer into an
  // empty result. A caller of get_me() has to be ready for both an empty result and an exception.
  EXPECT_THROW(client.get_me(), nlohmann::json::exception);
  EXPECT_FALSE(client.pulse().has_value());
}

// Service URLs libcurl will not use: no URL at all, no scheme (plain http is not allowed), a
// port out of range, no host. The post is kept for later like one that found the service
// down, and its error is logged as for a refused post, so that a wrong setting does not go
// unseen; nothing is sent anywhere.
struct BadUrlCase {
  // Shown by SCOPED_TRACE when a row fails.
  const char* name;
  std::string service_url;
  // libcurl's words when the post failed on this side; none when it failed on the way.
  std::optional<std::string> reason;
};

// The sink gives the "no_scheme" row a port where a server does listen, and its request count
// proves at the end that nothing reached it.
TEST(MovraClientWireTest, APostToAUrlLibcurlWillNotUseIsKeptForLaterAndLogged) {
  SinkServer server(TOKEN);
  const std::string port = std::to_string(server.sink().port());
  const BadUrlCase cases[] = {
      {"no_url", "", "URL using bad/illegal format or missing URL"},
      // Read as the scheme "127.0.0.1".
      {"no_scheme", "127.0.0.1:" + port, R"(Protocol "127.0.0.1" not supported or disabled in libcurl)"},
      {"port_out_of_range", "https://127.0.0.1:99999", "URL using bad/illegal format or missing URL"},
      // libcurl reads "https:///api/..." as the host "api": a name that does not resolve, or
      // a server that is not the service, both a failure of the way there.
      {"no_host", "https://", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_for(c.service_url);
    LogCapture cap("MovraClient");
    try {
      client.post_heartbeat(common::Json{{"message_key", "heartbeat"}});
      ADD_FAILURE() << "no MovraRetryLaterException";
    } catch (const MovraRetryLaterException& e) {
      EXPECT_STREQ(e.what(), "Failed to post to MOVRA.");
      // No answer came, so there is no Retry-After to pass on.
      EXPECT_EQ(e.retry_after(), std::nullopt);
    }
    const auto errors = cap.messages(log::Level::error);
    // A reason means that libcurl refused the URL on this side: the post is logged as an ERROR and
    // also opens a spell. Without one the failure lies on the way and is logged like any outage,
    // with no ERROR.
    if (c.reason) {
      EXPECT_THAT(errors, ElementsAre("Posting observation. provider_key: K, path: sensors/movraradioagent/K/status, "
                                      "message: <no response text>\nMovraClientException: " + *c.reason));
      EXPECT_THAT(cap.messages(log::Level::warning), ElementsAre("MOVRA cannot be reached: " + *c.reason + SPELL_TAIL));
    } else {
      // The transport's reason depends on how the machine resolves "api", so this row checks just
      // the line that does not.
      EXPECT_THAT(errors, ::testing::IsEmpty());
      EXPECT_THAT(cap.messages(log::Level::warning),
                  ::testing::Contains(::testing::StartsWith("Timeout when posting to MOVRA. ")));
    }
    cap.clear();
    EXPECT_FALSE(client.pulse().has_value());
    // The GET makes the same distinction by its wording: "Exception" for a URL refused on this
    // side, "Timemout" for a failure on the way.
    EXPECT_THAT(cap.lines(), ElementsAre(::testing::StartsWith(c.reason ? "WARNING Exception when getting MOVRA resource. "
                                                                         : "WARNING Timemout in request for MOVRA resource. "),
                                         "WARNING Failure in GET to MOVRA status"));
  }
  EXPECT_EQ(server.sink().request_count(), 0u);
}

// An option libcurl refuses ends the request before anything is sent, and names the option:
// here the URL, which libcurl takes up to 8,000,000 bytes long.
TEST(CurlTransportTest, AnOptionLibcurlRefusesFailsTheRequestBeforeItIsSent) {
  SinkServer server(TOKEN);
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  // The path alone is one byte over the limit, so the length of the sink's own address does not
  // matter.
  request.url = server.url() + "/" + std::string(8'000'001, 'x');
  request.body = R"({"message_key": "heartbeat"})";
  const HttpResult result = CurlTransport().send(request);
  EXPECT_EQ(result.outcome, HttpResult::Outcome::failed);
  // The name of the option comes from the transport and the words after the colon from libcurl.
  // Without the name the message would not tell which setting was refused.
  EXPECT_EQ(result.error, "cannot set CURLOPT_URL: A libcurl function was given a bad argument");
  EXPECT_EQ(server.sink().request_count(), 0u);
}

// How each post ended, as the reachability listener hears it.
class RecordingReachability final : public ReachabilityListener {
 public:
  // The time of sending differs from run to run and is left out of the record; the reason is kept
  // to tell the failures apart.
  void not_answered(common::SteadyTime /*sent*/, const std::string& reason) override {
    heard.push_back("no: " + reason);
  }
  void answered() override { heard.push_back("answered"); }
  // One entry for each post, in the order the client reported them.
  std::vector<std::string> heard;
};

// One outage, however long, gives its reason once at WARNING; the answer that ends it says how
// many posts failed, and the next failure is a new outage. The listener hears of every post.
TEST(MovraClientTest, ASpellOfFailedPostsLogsItsReasonOnceAndItsEndOnce) {
  using O = HttpResult::Outcome;
  const std::string dns = "Could not resolve host: nosuch.invalid";
  const std::string url_error = "URL using bad/illegal format or missing URL";
  // Eight answers for eight posts: three that never arrive, two successes, then a failure on this
  // side, a 503 and a 422. The order matters, as each expectation below depends on the spell the
  // earlier answers left open or closed.
  auto transport = std::make_shared<QueuedTransport>(std::vector{
      no_answer(O::unreachable, dns), no_answer(O::unreachable, dns), no_answer(O::unreachable, dns), answered(200),
      answered(201), no_answer(O::failed, url_error), answered(503), answered(422, R"({"error": "no"})")});
  auto client = client_for("https://movra.test", transport);
  RecordingReachability reachability;
  client.set_reachability_listener(&reachability);
  LogCapture cap("MovraClient");
  const std::string url = "https://movra.test/api/v1.0/sensors/movraradioagent/K/status";
  const common::Json heartbeat{{"message_key", "heartbeat"}};

  // The first failure gives its reason at WARNING, the second and third at DEBUG. The line with
  // the URL stays at WARNING each time.
  for (int i = 0; i < 3; ++i) EXPECT_THROW(client.post_heartbeat(heartbeat), MovraRetryLaterException);
  EXPECT_THAT(cap.lines(), ElementsAre("WARNING Timeout when posting to MOVRA. " + url,
                                       "WARNING MOVRA cannot be reached: " + dns + SPELL_TAIL,
                                       "WARNING Timeout when posting to MOVRA. " + url,
                                       "DEBUG The post did not reach MOVRA: " + dns,
                                       "WARNING Timeout when posting to MOVRA. " + url,
                                       "DEBUG The post did not reach MOVRA: " + dns));

  cap.clear();
  EXPECT_TRUE(client.post_heartbeat(heartbeat).has_value());
  // The 201 logs nothing: the 200 before it ended the spell and reset the count.
  EXPECT_TRUE(client.post_heartbeat(heartbeat).has_value());
  EXPECT_THAT(cap.lines(), ElementsAre("INFO MOVRA answers again after 3 failed posts"));

  // A failure on this side and a "not now" are one spell; a refusal is an answer and ends it.
  cap.clear();
  EXPECT_THROW(client.post_heartbeat(heartbeat), MovraRetryLaterException);
  EXPECT_THROW(client.post_heartbeat(heartbeat), MovraRetryLaterException);
  EXPECT_FALSE(client.post_heartbeat(heartbeat).has_value());
  const std::string error_head = "ERROR Posting observation. provider_key: K, path: sensors/movraradioagent/K/status, "
                                 "message: <no response text>\nMovraClientException: ";
  // The failure on this side opens the spell as number one, the 503 is number two and gives no
  // reason line of its own. The 422 first ends the spell with "after 2 failed posts" and is then
  // logged as the refusal it is.
  EXPECT_THAT(cap.lines(), ElementsAre(error_head + url_error,
                                       "WARNING MOVRA cannot be reached: " + url_error + SPELL_TAIL,
                                       "WARNING Timeout when posting to MOVRA. " + url + " answered 503",
                                       "INFO MOVRA answers again after 2 failed posts",
                                       R"(INFO Failed post observation: {"error": "no"})",
                                       error_head + "MOVRA API Response is 422"));
  // The listener is not held back by spells. A 503 counts as not answered, although the service
  // did reply, and a 422 counts as answered.
  EXPECT_THAT(reachability.heard,
              ElementsAre("no: " + dns, "no: " + dns, "no: " + dns, "answered", "answered",
                          "no: " + url_error, "no: it answered 503", "answered"));
}

// JSON has no way to write NaN. The error is not MovraRetryLaterException, because the same
// payload would fail again at each retry and stay queued.
TEST(MovraClientWireTest, APayloadJsonCannotCarryFailsAtTheCallerAndSendsNothing) {
  SinkServer server(TOKEN);
  auto client = client_for(server.url());
  EXPECT_THROW(client.post_heartbeat(common::Json{{"interval", std::nan("")}}), common::JsonWriteError);
  EXPECT_EQ(server.sink().request_count(), 0u);
}

// Takes the token through a success, a 500 and a cut connection, for posts and GETs alike, as each
// of them logs through different lines.
TEST(MovraClientWireTest, TheTokenIsNeverLogged) {
  const std::string secret = "s3cr3t-b34r3r";
  SinkServer server(secret);
  // Captures from debug level up, since the details of a request are most likely to be written
  // there. It starts before the client exists, so lines logged by the constructor count too.
  LogCapture everything("", log::Level::debug);
  ::testing::internal::CaptureStdout();
  MovraClient client(common::SectionMap{{"service_url", server.url()}, {"token", secret}, {"provider_key", "K"}}, {});
  ASSERT_TRUE(client.post_observation(sample_observation()).has_value());
  server.sink().set_faults({500, std::chrono::milliseconds(0), false});
  client.post_observation(sample_observation());
  client.get_me();
  server.sink().set_faults({0, std::chrono::milliseconds(0), true});
  EXPECT_THROW(client.post_observation(sample_observation()), MovraRetryLaterException);
  client.pulse();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Shows that the capture really holds the client's lines; with an empty one the loop below would
  // pass without checking anything.
  EXPECT_THAT(everything.lines(), ::testing::Contains(HasSubstr("Posting observation: ")));
  for (const auto& line : everything.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret)));
  // Standard output is checked apart from the log, as the constructor prints there directly.
  EXPECT_THAT(out, ::testing::Not(HasSubstr(secret)));
  // Authorization is the fourth header of a post, after Host, Content-Type and User-Agent. This
  // proves that the secret was in use, so its absence from the log means something.
  EXPECT_EQ(server.sink().requests()[0].headers[3].second, "Bearer " + secret);
}

}  // namespace
}  // namespace mra::movra
