#include "agent/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "agent/offload.hpp"
#include "agent/text.hpp"
#include "agent/tuning.hpp"
#include "common/runtime/run_on.hpp"

namespace zelvora_agent {

namespace asio = boost::asio;

namespace detail {
extern const char kRootsPem[];
extern const std::size_t kRootsPemSize;

namespace {
std::mutex g_extra_roots_mu;
std::string g_extra_roots;  // tuning::trust_extra_root; the product adds none
}  // namespace

std::string trusted_roots_pem() {
  std::string pem(kRootsPem, kRootsPemSize);
  std::lock_guard lock(g_extra_roots_mu);
  if (!g_extra_roots.empty()) {
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += g_extra_roots;
  }
  return pem;
}
// Transfers block their thread for up to the request's limit (85 s for a forwarded request), so
// they get threads of their own rather than the runtime's. Never destroyed: a transfer may still
// finish while static destructors run.
asio::thread_pool& transfer_pool() {
  static auto* pool = new asio::thread_pool(32);
  return *pool;
}

}  // namespace detail

void tuning::trust_extra_root(const std::string& pem) {
  std::lock_guard lock(detail::g_extra_roots_mu);
  detail::g_extra_roots += pem;
  if (!pem.empty() && pem.back() != '\n') detail::g_extra_roots += '\n';
}

namespace {

struct CurlGlobal {
  CURLcode rc;
  CurlGlobal() : rc(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
};

}  // namespace

struct HttpClient::Impl {
  std::string roots;  // PEM, copied into each transfer by libcurl

  // Idle easy handles. A handle keeps its own connection cache, so reusing it keeps connections to
  // the local server and the hub alive between requests.
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < 8) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

namespace {

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// What libcurl reads and writes while one transfer runs: it must outlive curl_easy_perform.
struct Transfer {
  const std::atomic<bool>* abort;
  HttpResponse response;
  bool in_body = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * n);
  return size * n;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Called once per header line of every response, redirects and interim responses included; the
// list is started afresh at each status line so that only the final response's headers remain.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->in_body = false;
    return size * n;
  }
  if (line.empty()) {
    t->in_body = true;  // anything after the blank line is a trailer, not a response header
    return size * n;
  }
  if (t->in_body || is_ows(line.front())) return size * n;  // trailers, obsolete line folding
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  if (!text::is_token(name)) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_ows(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_ows(value.back())) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abort->load(std::memory_order_relaxed) ? 1 : 0;
}

bool has_header(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers) {
    if (text::ascii_lower(name) == lower_name) return true;
  }
  return false;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (text::ascii_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// libcurl ignores an upper-case HTTP_PROXY (a safeguard for CGI programs, where that name can be
// set by a request header). The agent is no CGI program and honours it like the other variables.
const char* upper_case_http_proxy() {
  const char* lower = std::getenv("http_proxy");
  if (lower && *lower) return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper && *upper ? upper : nullptr;
}

zelvora::Error build_error(const HttpRequest& req, const char* why) {
  return zelvora::Error("error building request for url (" + text::url_for_display(req.url) + "): " + why);
}

// Sets the handle up for one request with the client's fixed settings.
zelvora::Status set_up(CURL* h, const HttpClient::Impl& impl, const HttpRequest& req, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the hub gave it
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  if (req.time_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.time_limit->count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Bodies are delivered as the server sent them; no Accept-Encoding is added either.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The built-in roots are the only trust: point libcurl at the in-memory bundle and away from
  // the system's files, for the origin and for an HTTPS proxy alike.
  curl_blob roots{const_cast<char*>(impl.roots.data()), impl.roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // Method and body. libcurl's own GET/HEAD/POST modes are used where the method is exactly that
  // text, so redirects behave as for any client; any other text is sent verbatim.
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& [name, value] : req.headers) {
    // "Name:" with nothing after it would tell libcurl to remove the header; "Name;" sends it
    // with an empty value.
    bool blank = true;
    for (char c : value) blank = blank && is_ows(c);
    if (!t.headers.add(blank ? name + ";" : name + ": " + value)) return build_error(req, "out of memory");
  }
  bool ok = true;
  if (!has_header(req.headers, "accept")) ok = ok && t.headers.add("accept: */*");
  if (req.body) {
    // libcurl would otherwise add a form content type and an Expect header of its own.
    if (!has_header(req.headers, "content-type")) ok = ok && t.headers.add("Content-Type:");
    if (!has_header(req.headers, "expect")) ok = ok && t.headers.add("Expect:");
  }
  if (!ok) return build_error(req, "out of memory");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.list);
  if (starts_with_nocase(req.url, "http://")) {
    if (const char* proxy = upper_case_http_proxy()) curl_easy_setopt(h, CURLOPT_PROXY, proxy);
  }
  return {};
}

// The response, or the error of a transfer that ended with `rc`. A failure after the final
// response's headers is the response's body error, not a transport error.
zelvora::Result<HttpResponse> read_result(CURL* h, CURLcode rc, const HttpRequest& req, Transfer& t) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<unsigned>(status);
  if (rc == CURLE_OK) return std::move(t.response);
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.abort->load()) detail = "request cancelled";
  // Headers complete and no redirect pending: the failure struck while reading the body.
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (t.in_body && status > 0 && !redirect) {
    t.response.body_error = "error reading response body from url (" + text::url_for_display(req.url) + "): " + detail;
    return std::move(t.response);
  }
  return zelvora::Error("error sending request for url (" + text::url_for_display(req.url) + "): " + detail);
}

// One whole exchange, blocking its thread until the last byte or the failure.
zelvora::Result<HttpResponse> perform(HttpClient::Impl& impl, const HttpRequest& req,
                                      const std::atomic<bool>& abort) {
  // libcurl would guess a scheme for an address without one; a guessed plain-text http could carry
  // a hub password in the clear.
  if (!starts_with_nocase(req.url, "http://") && !starts_with_nocase(req.url, "https://")) {
    return zelvora::Error("error sending request for url (" + text::url_for_display(req.url) + "): URL scheme is not http or https");
  }
  CURL* h = impl.take();
  if (!h) return build_error(req, "out of memory");
  struct Release {
    HttpClient::Impl& impl;
    CURL* h;
    ~Release() { impl.give_back(h); }
  } release{impl, h};

  Transfer t{&abort};
  if (auto set = set_up(h, impl, req, t); !set) return std::move(set).error();
  const CURLcode rc = curl_easy_perform(h);
  return read_result(h, rc, req, t);
}

}  // namespace

asio::awaitable<zelvora::Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // Cancelling the awaiting operation aborts the transfer: libcurl's progress callback sees the
  // flag within a second and ends it. run_on leaves the awaiting task's cancellation slot to this
  // code (it only completes the operation, which clears the slot).
  auto abort = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { abort->store(true); });
  auto transfer = [impl = impl_, req = std::move(request), abort]() mutable {
    // Everything the transfer holds goes before the awaiting task may resume and finish.
    auto held_impl = std::move(impl);
    auto held_req = std::move(req);
    auto held_abort = std::move(abort);
    return perform(*held_impl, held_req, *held_abort);
  };
  co_return co_await zelvora::rt::run_on(detail::transfer_pool(), std::move(transfer));
}

zelvora::Result<HttpClient> new_hub_client() {
  static CurlGlobal global;
  if (global.rc != CURLE_OK) {
    return zelvora::Error(std::string("building the HTTP client: ") + curl_easy_strerror(global.rc));
  }
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return zelvora::Error("building the HTTP client: libcurl has no TLS support");
  }
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->roots = detail::trusted_roots_pem();
  return HttpClient(std::move(impl));
}

zelvora::Error status_error(unsigned status, const std::string& url) {
  return zelvora::Error("HTTP status " + std::to_string(status) + " for url (" + text::url_for_display(url) + ")");
}

}  // namespace zelvora_agent
