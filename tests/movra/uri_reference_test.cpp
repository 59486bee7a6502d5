/*
 * Checks how a reference is resolved against a base URL and how text is escaped to fit in one path
 * segment. Every Resolution row becomes a separate parameterised test run through the same body,
 * so one failing row does not hide the others, while the escaping checks share one plain test.
 */
#include "movra/uri_reference.h"

#include <gtest/gtest.h>

namespace mra::movra {
namespace {

struct Resolution {
  const char* base;
  const char* reference;
  const char* expected;
};

class ResolveReferenceTest : public ::testing::TestWithParam<Resolution> {};

TEST_P(ResolveReferenceTest, FollowsReferenceResolution) {
  const auto& c = GetParam();
  EXPECT_EQ(resolve_reference(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
}

// The base's last segment is dropped before the paths are joined, and dots are removed after that:
// "/a/b/c" with "../api" becomes "/a/b/../api", then "/a/api". Surplus ".." steps stop at the
// root. In the last row "g;x=1" is one whole segment, so the ".." after it removes the parameter
// too.
INSTANTIATE_TEST_SUITE_P(
    ApiRoots, ResolveReferenceTest,
    ::testing::Values(
        // An absolute path replaces the base's whole path.
        Resolution{"https://movra.example/x/y", "/api/v1.0", "https://movra.example/api/v1.0"},
        Resolution{"https://movra.example:8443", "/api/v1.0", "https://movra.example:8443/api/v1.0"},
        // A relative path replaces the last segment, or nothing after a final slash.
        Resolution{"https://movra.example/x/y", "api/v1.0", "https://movra.example/x/api/v1.0"},
        Resolution{"https://movra.example/x/y/", "api/v1.0", "https://movra.example/x/y/api/v1.0"},
        Resolution{"https://movra.example", "api/v1.0", "https://movra.example/api/v1.0"},
        // A full URL replaces the base.
        Resolution{"https://movra.example/x", "https://other.example/api", "https://other.example/api"},
        Resolution{"https://movra.example/x", "//other.example/api", "https://other.example/api"},
        // The base's query goes, dot segments are removed, a trailing slash stays.
        Resolution{"https://movra.example/x?q=1", "/api/", "https://movra.example/api/"},
        Resolution{"https://movra.example/a/b/c", "../api", "https://movra.example/a/api"},
        Resolution{"https://movra.example/a/b/c", "./api/./v1/../v2", "https://movra.example/a/b/api/v2"},
        Resolution{"https://movra.example/a", "../../api", "https://movra.example/api"},
        Resolution{"https://movra.example/a/b?q", "", "https://movra.example/a/b?q"},
        Resolution{"https://movra.example/a/b", "?x", "https://movra.example/a/b?x"},
        Resolution{"https://movra.example/a/b", "#f", "https://movra.example/a/b#f"},
        // Normal examples of the RFC.
        Resolution{"http://a/b/c/d;p?q", "g:h", "g:h"},
        Resolution{"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        Resolution{"http://a/b/c/d;p?q", "../..", "http://a/"},
        Resolution{"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        Resolution{"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"}));

// The input is taken as raw text, not as something already escaped.
TEST(PercentEncodeSegmentTest, KeepsWhatASegmentCarriesAndEncodesTheRest) {
  EXPECT_EQ(percent_encode_segment("Abc-1.2_3~!$&'()*+,;=:@"), "Abc-1.2_3~!$&'()*+,;=:@");
  // A percent sign is itself encoded, so encoding a value twice would change it: "%2F" would
  // become "%252F".
  EXPECT_EQ(percent_encode_segment("a/b?c#d e%f"), "a%2Fb%3Fc%23d%20e%25f");
  // Works byte by byte: the two UTF-8 bytes of one character give two escapes, with upper-case hex
  // digits.
  EXPECT_EQ(percent_encode_segment("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent_encode_segment(""), "");
}

}  // namespace
}  // namespace mra::movra
