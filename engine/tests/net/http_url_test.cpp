// URL rule and response-head reading of the HTTP client.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include "net/http_client.hpp"

namespace kelv {
namespace {

// Table-driven checks of the client's pure text functions, with no socket involved. Each half
// pairs a case struct with a printer, a parameterized body and a table, so a new behaviour needs
// only a new row. URL rows go through parse_http_url and expect either a full parsed value or an
// exact error. Response rows are split first, and the resulting head feeds both the status and the
// content type readers, so a wrong split can fail those checks too.
struct UrlCase {
  std::string url;
  std::optional<ParsedHttpUrl> parsed;  // nullopt: an error is expected
  // Compared only when parsed is nullopt; rows that parse leave code and message empty and
  // unchecked.
  std::string code;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << testing::case_text(c.url); }

class ParseHttpUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseHttpUrl, FollowsTheUrlRule) {
  const UrlCase& c = GetParam();
  auto result = parse_http_url(c.url);
  if (c.parsed) {
    // ASSERT leaves the body on failure, so the dereference below never touches a result that
    // holds an error.
    ASSERT_TRUE(result.ok()) << result.error().code << ": " << result.error().message;
    EXPECT_EQ(*result, *c.parsed);
  } else {
    // The streamed host is evaluated only when the assertion fails, which is when a parsed value
    // exists.
    ASSERT_FALSE(result.ok()) << "parsed host " << result->host;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

const char kUnsupported[] = "only http:// URLs are supported";
const char kControl[] = "url must not contain spaces or control characters";

// The authority ends at the first slash and its last colon starts the port: h:65535/a:b keeps a:b
// in the path, while [::1] without a port fails because "1]" is no number. A colon in first place
// starts no port, so :8000 is a host on port 80. The NUL row passes length 12 because a plain
// literal would stop after 10 bytes and parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHttpUrl,
    ::testing::Values(
        UrlCase{"http://example.com", ParsedHttpUrl{"example.com", 80, "/"}, "", ""},
        UrlCase{"http://example.com:8000", ParsedHttpUrl{"example.com", 8000, "/"}, "", ""},
        UrlCase{"http://10.0.0.5:8000/v1/models?x=1&y=%20#frag",
                ParsedHttpUrl{"10.0.0.5", 8000, "/v1/models?x=1&y=%20#frag"}, "", ""},
        UrlCase{"http://h:+81/", ParsedHttpUrl{"h", 81, "/"}, "", ""},
        UrlCase{"http://h:0/", ParsedHttpUrl{"h", 0, "/"}, "", ""},
        UrlCase{"http://h:65535/a:b", ParsedHttpUrl{"h", 65535, "/a:b"}, "", ""},
        UrlCase{"http://user:pw@h:90/", ParsedHttpUrl{"user:pw@h", 90, "/"}, "", ""},
        UrlCase{"http://[::1]:8080/health", ParsedHttpUrl{"[::1]", 8080, "/health"}, "", ""},
        UrlCase{"http://:8000", ParsedHttpUrl{":8000", 80, "/"}, "", ""},
        UrlCase{"http://h/caf\xc3\xa9", ParsedHttpUrl{"h", 80, "/caf\xc3\xa9"}, "", ""},
        UrlCase{"https://example.com", std::nullopt, "unsupported_url", kUnsupported},
        UrlCase{"HTTP://example.com", std::nullopt, "unsupported_url", kUnsupported},
        UrlCase{" http://example.com", std::nullopt, "unsupported_url", kUnsupported},
        UrlCase{"example.com", std::nullopt, "unsupported_url", kUnsupported},
        UrlCase{"http://", std::nullopt, "invalid_url", "missing host"},
        UrlCase{"http:///health", std::nullopt, "invalid_url", "missing host"},
        UrlCase{"http://h:/", std::nullopt, "invalid_url", "invalid port"},
        UrlCase{"http://h:abc/", std::nullopt, "invalid_url", "invalid port"},
        UrlCase{"http://h:65536/", std::nullopt, "invalid_url", "invalid port"},
        UrlCase{"http://h:+/", std::nullopt, "invalid_url", "invalid port"},
        UrlCase{"http://h:-1/", std::nullopt, "invalid_url", "invalid port"},
        UrlCase{"http://[::1]/", std::nullopt, "invalid_url", "invalid port"},
        // Bytes that could end the request line or start a header line.
        UrlCase{"http://h/a b", std::nullopt, "invalid_url", kControl},
        UrlCase{"http://h/a\r\nX-Injected: 1", std::nullopt, "invalid_url", kControl},
        UrlCase{"http://h/a\n", std::nullopt, "invalid_url", kControl},
        UrlCase{"http://h/\t", std::nullopt, "invalid_url", kControl},
        UrlCase{std::string("http://h/a\0b", 12), std::nullopt, "invalid_url", kControl},
        UrlCase{"http://h/\x7f", std::nullopt, "invalid_url", kControl},
        UrlCase{"http://h\r\nX/", std::nullopt, "invalid_url", kControl},
        UrlCase{"http://h x:80/", std::nullopt, "invalid_url", kControl}));

struct HeadCase {
  std::string raw;
  // Expected without the blank line that ends it. Invalid UTF-8 becomes U+FFFD here (\xff turns
  // into \xef\xbf\xbd), while the body keeps its raw bytes.
  std::string head;
  std::string body;
  // 0 stands for no usable code: missing, not a number, or too big for 16 bits, as 70000 is, which
  // must not wrap to 4464.
  std::uint16_t status;
  // An absent header gives application/octet-stream, but one present with no value gives an empty
  // string. The first of two wins.
  std::string content_type;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << testing::case_text(c.raw); }

class ResponseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHead, SplitsAndReadsStatusAndContentType) {
  const HeadCase& c = GetParam();
  // Only the first blank line splits, so a later one stays in the body. With none, as in "HTTP/1.1
  // 2", the head is empty and all input is body.
  HttpResponseParts parts = split_http_response(c.raw);
  EXPECT_EQ(parts.head, c.head);
  EXPECT_EQ(parts.body, c.body);
  EXPECT_EQ(parse_status_line(parts.head), c.status);
  EXPECT_EQ(head_content_type(parts.head), c.content_type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseHead,
    ::testing::Values(
        HeadCase{"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content", "", 204,
                 "application/octet-stream"},
        HeadCase{"HTTP/1.1 200 OK\r\ncOnTeNt-TyPe:   text/html; charset=x  \r\n\r\n<p>",
                 "HTTP/1.1 200 OK\r\ncOnTeNt-TyPe:   text/html; charset=x  ", "<p>", 200,
                 "text/html; charset=x"},
        HeadCase{"HTTP/1.1 200 OK\r\nContent-Type:\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type:", "",
                 200, ""},
        // A space before the colon means it is not the header.
        HeadCase{"HTTP/1.1 200 OK\r\nContent-Type : a\r\ncontent-type: b\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nContent-Type : a\r\ncontent-type: b", "", 200, "b"},
        HeadCase{"HTTP/1.1 200 OK\r\nContent-Type: a\r\nContent-Type: b\r\n\r\nx\r\n\r\ny",
                 "HTTP/1.1 200 OK\r\nContent-Type: a\r\nContent-Type: b", "x\r\n\r\ny", 200, "a"},
        HeadCase{"HTTP/1.1 2", "", "HTTP/1.1 2", 0, "application/octet-stream"},
        HeadCase{"garbage\r\n\r\n", "garbage", "", 0, "application/octet-stream"},
        HeadCase{"HTTP/1.1 70000 Big\r\n\r\n", "HTTP/1.1 70000 Big", "", 0,
                 "application/octet-stream"},
        HeadCase{"HTTP/1.1 abc\r\n\r\n", "HTTP/1.1 abc", "", 0, "application/octet-stream"},
        HeadCase{"HTTP/1.0   302\r\n\r\n", "HTTP/1.0   302", "", 302, "application/octet-stream"},
        HeadCase{"", "", "", 0, "application/octet-stream"},
        HeadCase{"HTTP/1.1 200 \xff\r\n\r\n\xff", "HTTP/1.1 200 \xef\xbf\xbd", "\xff", 200,
                 "application/octet-stream"}));

}  // namespace
}  // namespace kelv
