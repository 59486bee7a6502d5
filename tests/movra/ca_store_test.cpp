#include "movra/ca_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <string>

#include "environment.h"
#include "movra/ca_bundle.h"
#include "movra/curl_transport.h"
#include "sink_fixture.h"

namespace mra::movra {
namespace {

const std::string TOKEN = "sink-token";

HttpResult get_status(const std::string& url) {
  HttpRequest request;
  request.url = url + "/api/v1.0/status";
  request.headers = {{"Authorization", "Bearer " + TOKEN}};
  return CurlTransport().send(request);
}

// The bundle is parsed once per thread, yet every change to the file counts from the next
// request on: each step replaces the file the way an operator would (a new file renamed over
// it) and says whether the sink's certificate must then be trusted.
TEST(CaStoreTest, EveryChangeOfTheBundleFileCountsFromTheNextRequest) {
  mra::testing::SinkServer server(TOKEN);
  const std::string trusted = ca_bundle();
  const std::string sink_ca = [&] {
    std::ifstream in(trusted);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string other_ca = sink::make_throwaway_tls().ca_cert_pem;
  struct Step {
    const char* name;
    std::optional<std::string> text;  // nothing: the file is removed
    bool trusted;
  };
  const Step steps[] = {
      {"the sink's CA", sink_ca, true},
      {"another CA", other_ca + "\n", false},
      {"the sink's CA again", sink_ca + "\n\n", true},
      {"no certificate in the file", std::string("not a certificate\n"), false},
      {"no file", std::nullopt, false},
      {"the sink's CA once more", sink_ca + "\n\n\n", true},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text) {
      const std::string next = trusted + ".next" + std::to_string(n++);
      sink::write_text_file(next, *step.text);
      std::filesystem::rename(next, trusted);
    } else {
      std::filesystem::remove(trusted);
    }
    const HttpResult result = get_status(server.url());
    if (step.trusted) {
      EXPECT_EQ(result.outcome, HttpResult::Outcome::response) << result.error;
      EXPECT_EQ(result.status, 200);
      EXPECT_NE(thread_ca_store({trusted}), nullptr);
    } else {
      EXPECT_EQ(result.outcome, HttpResult::Outcome::unreachable) << result.error;
    }
  }
}

// Each thread keeps its own store: one thread's cache is never handed to another.
TEST(CaStoreTest, StoreIsKeptPerThreadAndReusedWithinOne) {
  mra::testing::TempFile ca("ca", sink::make_throwaway_tls().ca_cert_pem);
  x509_store_st* mine = thread_ca_store({ca.path()});
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(thread_ca_store({ca.path()}), mine);
  x509_store_st* theirs = nullptr;
  std::thread([&] { theirs = thread_ca_store({ca.path()}); }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
}

// The roots a connection trusts follow ca_roots(): the shipped bundle, the system's bundle
// (the file SSL_CERT_FILE names, as OpenSSL reads it), or both. Each row puts the sink's CA in
// one of the two files and another CA in the other.
TEST(CaStoreTest, TheBundleTheSystemsRootsOrBothAreTrusted) {
  using common::CaStore;
  mra::testing::SinkServer server(TOKEN);
  const std::string sink_ca = [&] {
    std::ifstream in(ca_bundle());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  mra::testing::TempFile sink_file("sink", sink_ca);
  mra::testing::TempFile other_file("other", sink::make_throwaway_tls().ca_cert_pem);
  struct Row {
    const char* name;
    CaStore roots;
    bool sink_in_bundle;  // else in the system's bundle
    bool trusted;
  };
  const Row rows[] = {
      {"bundle, the sink's CA in it", CaStore::bundle, true, true},
      {"bundle, the sink's CA in the system's", CaStore::bundle, false, false},
      {"system, the sink's CA in it", CaStore::system, false, true},
      {"system, the sink's CA in the bundle", CaStore::system, true, false},
      {"both, the sink's CA in the bundle", CaStore::both, true, true},
      {"both, the sink's CA in the system's", CaStore::both, false, true},
  };
  const auto saved_env = mra::testing::get_env("SSL_CERT_FILE");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_ca_bundle(row.sink_in_bundle ? sink_file.path() : other_file.path());
    mra::testing::set_env("SSL_CERT_FILE", row.sink_in_bundle ? other_file.path() : sink_file.path());
    set_ca_roots(row.roots);
    const HttpResult result = get_status(server.url());
    if (row.trusted) {
      EXPECT_EQ(result.outcome, HttpResult::Outcome::response) << result.error;
    } else {
      EXPECT_EQ(result.outcome, HttpResult::Outcome::unreachable);
      EXPECT_NE(result.error.find("SSL certificate problem"), std::string::npos) << result.error;
    }
  }
  // A system bundle that is not there fails the connection rather than trusting less.
  mra::testing::set_env("SSL_CERT_FILE", other_file.path() + ".missing");
  set_ca_roots(CaStore::both);
  set_ca_bundle(sink_file.path());
  EXPECT_EQ(get_status(server.url()).outcome, HttpResult::Outcome::unreachable);
  set_ca_roots(CaStore::bundle);
  if (saved_env) {
    mra::testing::set_env("SSL_CERT_FILE", *saved_env);
  } else {
    mra::testing::unset_env("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace mra::movra
