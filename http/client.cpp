// The outbound client on libcurl's multi interface. Each multi handle (a "core") is
// driven by Asio: libcurl tells which sockets to watch and when its timer is due
// (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION), Asio waits for readiness and
// hands it back through curl_multi_socket_action. Every libcurl call, every callback
// and every Transfer field they touch runs on the core's executor: a runtime worker
// (one thread, so no strand is needed) or a strand of a shared executor. A caller on
// that worker reaches its transfers directly; readers elsewhere through operations
// posted to it.
#include "http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "http/runtime.h"
#include "core/util/logging.h"
#include "core/util/text.h"

namespace http {

namespace detail {

namespace {

constexpr std::string_view kCancelled = "the call was cancelled";
constexpr std::string_view kShutDown = "the HTTP client was shut down";
constexpr std::string_view kNotResent =
    "the connection closed before a reply arrived; the request was not sent again";
constexpr std::string_view kHeadCut = "the connection closed before the end of the response head";

// libcurl writes a body of 64 KiB or more apart from the head, from its upload buffer (64 KiB
// unless set), one buffer per wake-up of the event loop. A buffer the size of the body, up to
// libcurl's largest, hands it to the kernel at once: a 192 KiB body reaches a provider on
// loopback in about 60 us instead of about 400.
constexpr std::size_t kBodyApartFromHead = 64 * 1024;
constexpr std::size_t kLargestUploadBuffer = 2 * 1024 * 1024;
// How much of a reply libcurl reads from the socket at once (see where it is set).
constexpr long kReadBufferBytes = 64 * 1024;

// What a waiting reader is told.
struct Outcome {
  enum class Kind { head, chunk, end, failed };
  Kind kind = Kind::failed;
  std::string data;  // the chunk, or the error text
};

enum class WaitFor { head, chunk, all };
// A reader's completion handler with the executor it resumes on.
struct Waiter {
  asio::any_completion_handler<void(Outcome)> handler;
  asio::any_io_executor executor;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string curl_error_text(CURLcode code, const char* errbuf) {
  std::string_view text = trim(errbuf != nullptr ? std::string_view(errbuf) : std::string_view());
  if (text.empty()) text = curl_easy_strerror(code);
  return std::string(text);
}

}  // namespace

struct Transfer {
  ~Transfer() { free_handles(); }

  void free_handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    easy = nullptr;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
    url.reset();
    std::string().swap(request_body);
  }

  ClientCore* core = nullptr;
  CURL* easy = nullptr;
  // Shared with the thread's parsed URLs (see parsed_url); libcurl only reads it.
  std::shared_ptr<CURLU> url;
  curl_slist* header_list = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool added = false;

  // The head being read (1xx heads are read and dropped), then the final one, which
  // never changes once `head_ready` is set.
  unsigned pending_status = 0;
  util::HeaderMap pending_headers;
  bool head_ready = false;
  unsigned status = 0;
  util::HeaderMap headers;

  std::string buffered;  // body bytes not yet handed to the reader
  bool whole = false;    // the reader wants the whole body: never pause
  bool paused = false;
  std::size_t max_buffered = 0;

  bool finished = false;
  bool failed = false;
  std::string error;

  int attempts = 0;             // times libcurl was about to send the request
  bool resend_refused = false;  // a second sending was stopped

  std::optional<Waiter> waiter;
  WaitFor wait_for = WaitFor::head;
  bool chunk_deferred = false;  // listed in the core's deferred_chunks
  // Set by the reader (on any thread): a cancelled read leaves the call running.
  std::atomic<bool> outlives_cancelled_reads{false};
};

// One socket libcurl asked us to watch. The worker's event loop watches a duplicate of
// libcurl's descriptor that the watch owns, not libcurl's own number: libcurl closes some
// sockets (a connection attempt it gives up on) without saying so first, and reports their
// removal only later, when the number may already belong to another socket of this process;
// unwatching by that number would unwatch the other socket (an inbound client's, say) and
// leave it hanging. The duplicate's number is ours until the watch stops.
//
// A connection libcurl keeps for later calls keeps its watch too: when libcurl stops asking
// about the socket at the end of a call, the watch is parked (it asks for nothing) instead of
// stopped, and the next call on that connection takes it up again. Each call on a kept
// connection thus spares the duplicate, its registration with the event loop and their
// undoing. libcurl closes a kept connection through on_close_socket, which ends its watch.
//
// Whether libcurl's number still names the watched socket is asked of the kernel, except for a
// settled watch: one made for a socket libcurl opened for a connection (on_open_socket) that
// libcurl then waited to read from. libcurl reads only from the socket it chose for a
// connection, and closes that one only through on_close_socket (the unannounced closes are
// of attempts still connecting, which it only waits to write to, and of its resolver's
// socket pair, which it does not open through on_open_socket). A number libcurl opens again
// ends whatever watch still had it. So a call on a kept connection asks the kernel nothing.
struct SocketWatch : std::enable_shared_from_this<SocketWatch> {
  SocketWatch(const asio::any_io_executor& exec, curl_socket_t s) : fd(s), descriptor(exec) {}
  // Stops watching and closes the duplicate; libcurl's descriptor is libcurl's to close.
  void stop() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ec;
    if (descriptor.is_open()) {
      descriptor.cancel(ec);
      descriptor.close(ec);
    }
  }
  // Whether libcurl's number still names the socket this watch was made for (the watch is
  // not stopped). Unless the watch is settled, the kernel compares the number's open file with
  // the duplicate's, the exact test; it tells nothing about a file another thread may just have
  // opened under a number libcurl closed. Where that comparison is not allowed, the socket's
  // identity is compared.
  bool still_watches(curl_socket_t number) {
    if (stopped) return false;
    if (settled) return true;
    static const pid_t self = ::getpid();
    const long same = ::syscall(SYS_kcmp, self, self, KCMP_FILE, number, descriptor.native_handle());
    if (same >= 0) return same == 0;
    if (errno != ENOSYS && errno != EPERM) return false;  // EBADF: libcurl's number is closed
    struct stat now {};
    return ::fstat(number, &now) == 0 && now.st_dev == device && now.st_ino == inode;
  }

  curl_socket_t fd;  // libcurl's number, as libcurl is told about it
  dev_t device = 0;
  ino_t inode = 0;
  asio::posix::stream_descriptor descriptor;  // watches the duplicate
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool parked = false;  // libcurl asks nothing of the socket now; it may again on a later call
  bool stopped = false;
  bool connection = false;  // made for a socket libcurl opened through on_open_socket
  bool settled = false;     // a connection's socket libcurl waited to read from (see above)
};

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  // `executor` must run one handler at a time: a worker's loop or a strand.
  ClientCore(asio::any_io_executor executor, ClientOptions opts)
      : exec(std::move(executor)), timer(exec), options(std::move(opts)) {}

  ~ClientCore() {
    close_multi();
    drop_idle_easy();
  }

  util::Result<void> init() {
    multi = curl_multi_init();
    if (multi == nullptr) return util::Error("curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    fit_connection_cache();
    // TLS sessions are shared across calls, so a new connection to a known host
    // resumes instead of a full handshake. Used only on the core's executor, so no locks.
    share = curl_share_init();
    if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    auto pick = [](const std::optional<std::string>& own, const std::optional<std::string>& all) {
      if (own && !own->empty()) return *own;
      if (all && !all->empty()) return *all;
      return std::string();
    };
    http_proxy = pick(options.http_proxy, options.all_proxy);
    https_proxy = pick(options.https_proxy, options.all_proxy);
    no_proxy = options.no_proxy.value_or("");
    return util::ok();
  }

  // ---- libcurl callbacks (all on the core's executor, inside curl_multi_* calls) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
    static_cast<ClientCore*>(userp)->watch_socket(fd, what, static_cast<SocketWatch*>(socketp));
    return 0;
  }

  // libcurl closes its sockets through here (most of them: see SocketWatch). The watch stops
  // first, so the socket closes with libcurl's descriptor rather than with the watch's
  // duplicate. A stopped watch stays listed until libcurl reports the removal; a parked one
  // has been reported already, so it goes now.
  static int on_close_socket(void* clientp, curl_socket_t fd) {
    auto* core = static_cast<ClientCore*>(clientp);
    if (auto it = core->sockets.find(fd); it != core->sockets.end()) {
      it->second->stop();
      if (it->second->parked) core->sockets.erase(it);
    }
    core->opened.erase(fd);
    return ::close(fd);
  }

  // libcurl opens its connections' sockets through here, as it would itself. The number was
  // free, so a watch still listed under it watched a socket libcurl closed unannounced: it
  // stops (a parked one goes now; another stays listed until libcurl reports its removal or
  // hands it back for the new socket, which then gets a watch of its own). The socket's
  // identity is noted, to tell its watch from that of another file under the same number.
  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* core = static_cast<ClientCore*>(clientp);
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    if (auto it = core->sockets.find(fd); it != core->sockets.end()) {
      it->second->stop();
      if (it->second->parked) core->sockets.erase(it);
    }
    struct stat identity {};
    if (::fstat(fd, &identity) == 0) {
      core->opened[fd] = identity.st_ino;
    } else {
      core->opened.erase(fd);
    }
    return fd;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    static_cast<ClientCore*>(userp)->set_timer(timeout_ms);
    return 0;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    t->core->read_header_line(*t, std::string_view(data, size * count));
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * count;
    if (!t->head_ready) t->core->end_head(*t);
    if (!t->whole && !t->buffered.empty() && t->buffered.size() >= t->max_buffered) {
      // libcurl keeps this piece and stops reading the socket until resumed.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A read that filled libcurl's buffer is likely followed by more in the same call: room
    // for a second one spares copying the first when the text grows.
    if (t->buffered.empty() && len >= static_cast<std::size_t>(kReadBufferBytes)) t->buffered.reserve(2 * len);
    t->buffered.append(data, len);
    if (t->waiter && t->wait_for == WaitFor::chunk) {
      if (t->core->holding) {
        // libcurl may read the socket again in this same call: the reader is answered once
        // it returns, with every piece read by then (one chunk to relay instead of several).
        if (!t->chunk_deferred) {
          t->chunk_deferred = true;
          t->core->deferred_chunks.push_back(t);
        }
      } else {
        t->core->complete(*t, Outcome{Outcome::Kind::chunk, std::exchange(t->buffered, {})});
      }
    }
    return len;
  }

  // Called by libcurl right before it sends the request, on every try. libcurl tries again
  // on a fresh connection when a reused one dies before any reply byte, even after the whole
  // request went out; the provider may then have read it and be working on it, and a second
  // copy would run (and bill) the prompt twice. A try after bytes were written is refused;
  // one after a connection that was found dead before anything was written goes ahead.
  static int on_prereq(void* userp, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->attempts++ == 0) return CURL_PREREQFUNC_OK;
    long written = 0;  // every request byte written so far, over all tries
    if (curl_easy_getinfo(t->easy, CURLINFO_REQUEST_SIZE, &written) == CURLE_OK && written == 0) {
      return CURL_PREREQFUNC_OK;
    }
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // ---- head parsing ----

  void read_header_line(Transfer& t, std::string_view line) {
    if (t.head_ready) return;  // trailers
    if (line.starts_with("HTTP/")) {
      t.pending_headers = util::HeaderMap();
      t.pending_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = trim(line.substr(sp + 1)).substr(0, 3);
        unsigned value = 0;
        for (char c : code) {
          if (c < '0' || c > '9') break;
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        t.pending_status = value;
      }
      return;
    }
    if (line == "\r\n" || line == "\n") {
      if (t.pending_status >= 100 && t.pending_status < 200) {
        t.pending_status = 0;
        t.pending_headers = util::HeaderMap();
        return;
      }
      end_head(t);
      return;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous value.
      std::string_view more = trim(line);
      if (!t.pending_headers.empty() && !more.empty()) {
        auto entries = t.pending_headers.entries();
        std::string value = entries.back().second;
        value += ' ';
        value.append(more);
        if (util::is_sendable_header_value(value)) {
          entries.back().second = std::move(value);
          util::HeaderMap rebuilt;
          for (auto& [n, v] : entries) rebuilt.append(n, std::move(v));
          t.pending_headers = std::move(rebuilt);
        }
      }
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (!util::is_header_token(name) || !util::is_sendable_header_value(value)) return;
    t.pending_headers.append(name, std::string(value));
  }

  void end_head(Transfer& t) {
    if (t.head_ready) return;
    t.status = t.pending_status;
    if (t.status == 0 && t.easy != nullptr) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<unsigned>(code);
    }
    t.headers = std::move(t.pending_headers);
    t.head_ready = true;
    if (t.waiter && t.wait_for == WaitFor::head) complete(t, Outcome{Outcome::Kind::head, {}});
  }

  // ---- readiness and timer ----

  void watch_socket(curl_socket_t fd, int what, SocketWatch* watch) {
    if (what == CURL_POLL_REMOVE) {
      auto it = sockets.find(fd);
      if (it == sockets.end()) return;
      // The socket of a finished call stays open while libcurl keeps its connection: park the
      // watch for the next call. Any other watch stops: one of a socket libcurl closed
      // unannounced (a connection attempt it gave up on), which no longer has the number, or is
      // about to (its resolver's), so that the duplicate does not hold it open. A connection's
      // socket whose watch never settled gets a new watch if a later call waits on it.
      SocketWatch& w = *it->second;
      if (!w.parked && w.settled && w.still_watches(fd)) {
        w.parked = true;
        w.want = 0;
      } else {
        w.stop();
        sockets.erase(it);
      }
      return;
    }
    // A new call on a kept connection: libcurl forgot the watch at the removal, the parked
    // watch still has the socket (the number names the same one).
    bool taken_up = false;
    if (watch == nullptr) {
      auto it = sockets.find(fd);
      if (it != sockets.end() && it->second->parked && it->second->still_watches(fd)) {
        taken_up = true;
        watch = it->second.get();
        curl_multi_assign(multi, fd, watch);
      }
    }
    // A stopped watch belongs to a socket closed meanwhile, and so does one whose socket the
    // number no longer names (libcurl closed it unannounced and reused the number, passing the
    // old watch along): the number is a new socket.
    if (watch == nullptr || (!taken_up && !watch->still_watches(fd))) {
      auto it = sockets.find(fd);
      if (it != sockets.end()) {  // a stale watch for a reused descriptor number
        it->second->stop();
        sockets.erase(it);
      }
      auto fresh = std::make_shared<SocketWatch>(exec, fd);
      struct stat identity {};
      const int own = ::fstat(fd, &identity) == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
      boost::system::error_code ec;
      if (own < 0) {
        ec.assign(errno, boost::system::system_category());
      } else {
        fresh->device = identity.st_dev;
        fresh->inode = identity.st_ino;
        const auto known = opened.find(fd);
        fresh->connection = known != opened.end() && known->second == identity.st_ino;
        fresh->descriptor.assign(own, ec);
        if (ec) ::close(own);
      }
      if (ec) {
        util::log(util::kHttpTarget).error("cannot watch an outbound socket: {}", ec.message());
        return;
      }
      sockets.emplace(fd, fresh);
      curl_multi_assign(multi, fd, fresh.get());
      watch = fresh.get();
    }
    watch->parked = false;
    if (watch->connection && (what & CURL_POLL_IN) != 0) watch->settled = true;
    watch->want = what;
    arm(*watch);
  }

  void arm(SocketWatch& w) {
    if (w.stopped) return;
    arm_one(w, CURL_CSELECT_IN);
    arm_one(w, CURL_CSELECT_OUT);
  }

  // One readiness wait per direction libcurl wants and none is pending for.
  void arm_one(SocketWatch& w, int select) {
    const bool in = select == CURL_CSELECT_IN;
    bool& pending = in ? w.reading : w.writing;
    if ((w.want & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0 || pending) return;
    pending = true;
    w.descriptor.async_wait(
        in ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this(), sw = w.shared_from_this(), select](boost::system::error_code ec) {
          (select == CURL_CSELECT_IN ? sw->reading : sw->writing) = false;
          self->on_ready(*sw, select, ec);
        });
  }

  void on_ready(SocketWatch& w, int select, boost::system::error_code ec) {
    if (w.stopped || multi == nullptr || ec == asio::error::operation_aborted) return;
    // Only a direction libcurl still wants is reported; the other wait lapses.
    const int bit = select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w.want & bit) == 0) return;
    if (ec) select = CURL_CSELECT_ERR;
    holding_outcomes([&] {
      int running = 0;
      curl_multi_socket_action(multi, w.fd, select, &running);
      collect_done();
      arm(w);
    });
  }

  // libcurl moves its deadline on almost every call; re-arming an Asio timer each time
  // would cost a cancelled wait per move. The armed wait is kept while the deadline only
  // grows later (it re-arms itself when it fires early); a zero deadline is a post.
  void set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      due.reset();
      return;
    }
    if (timeout_ms == 0) {
      due.reset();
      if (starting) {
        kick_now = true;
      } else if (!kick_posted) {
        kick_posted = true;
        asio::post(exec, [self = shared_from_this()] {
          self->kick_posted = false;
          self->holding_outcomes([&] { self->run_timeout(); });
        });
      }
      return;
    }
    due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_armed || *due < armed_at) arm_timer(*due);
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_armed = true;
    armed_at = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // re-armed earlier, or shut down
      self->timer_armed = false;
      if (!self->due) return;
      if (std::chrono::steady_clock::now() < *self->due) {
        self->arm_timer(*self->due);
        return;
      }
      self->due.reset();
      self->holding_outcomes([&] { self->run_timeout(); });
    });
  }

  void run_timeout() {
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (t == nullptr) continue;
      if (code == CURLE_OK) {
        finish(*t, std::nullopt);
      } else if (t->resend_refused) {
        finish(*t, std::string(kNotResent));
      } else {
        finish(*t, curl_error_text(code, t->errbuf));
      }
    }
  }

  // ---- transfers ----

  // libcurl's connection cache bound counts the connections in use too: when a call ends with
  // the cache over it, the oldest idle connection is closed. A fixed bound would close a
  // connection at the end of nearly every call once more calls than that are in progress, and
  // the next call would connect again. Bounding it by the calls in progress plus the idle
  // connections to keep leaves every busy connection to its next call; the one of the call
  // that ends is counted as idle, as it becomes. The bound never falls below the recent peak
  // of calls in progress either: a worker's calls drop from that peak to a few as a batch of
  // answers is read in one turn of its loop, and the next batch of requests needs as many
  // connections again (200 client connections on four workers opened 130 a second). Only
  // connections that were in use within the memory of the peak are kept that way.
  void fit_connection_cache() {
    if (multi == nullptr) return;
    const std::size_t in_use = active.empty() ? 0 : active.size() - 1;
    const std::size_t bound = std::max(options.kept_connections + in_use, std::max(peak_now, peak_before));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(bound));
  }

  // Notes the calls in progress in the peak of the current period of `peak_memory`; the
  // peak of the period before is remembered beside it, so a peak lasts one to two periods.
  void note_calls_in_progress(std::size_t calls) {
    const auto now = std::chrono::steady_clock::now();
    if (now - peak_since >= options.peak_memory) {
      peak_before = now - peak_since >= 2 * options.peak_memory ? 0 : peak_now;
      peak_now = 0;
      peak_since = now;
    }
    peak_now = std::max(peak_now, calls);
  }

  void start(const std::shared_ptr<Transfer>& t) {
    if (multi == nullptr) {
      t->finished = t->failed = true;
      t->error = kShutDown;
      t->free_handles();
      return;
    }
    if (share != nullptr) curl_easy_setopt(t->easy, CURLOPT_SHARE, share);
    active.emplace(t.get(), t);
    note_calls_in_progress(active.size());
    fit_connection_cache();
    t->added = true;
    // The new transfer is started at once rather than on a posted zero deadline.
    starting = true;
    kick_now = false;
    CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    starting = false;
    if (rc != CURLM_OK) {
      finish(*t, std::string(curl_multi_strerror(rc)));
      return;
    }
    if (kick_now) run_timeout();
  }

  // Ends a transfer: removed from the multi handle (which closes an unfinished HTTP/1.1
  // connection at once), its libcurl handles freed, its reader told.
  void finish(Transfer& t, std::optional<std::string> error) {
    if (t.finished) return;
    std::shared_ptr<Transfer> keep;
    if (auto it = active.find(&t); it != active.end()) {
      keep = std::move(it->second);
      active.erase(it);
      fit_connection_cache();
    }
    if (t.added && t.easy != nullptr && multi != nullptr) curl_multi_remove_handle(multi, t.easy);
    t.added = false;
    // A head counts once its blank line came: libcurl reports a connection closed after a
    // status line or a few header lines as a finished transfer, which is no reply at all.
    if (!error && !t.head_ready) error = std::string(kHeadCut);
    recycle_easy(std::exchange(t.easy, nullptr));
    t.free_handles();
    t.finished = true;
    t.paused = false;
    if (error) {
      t.failed = true;
      t.error = std::move(*error);
    }
    if (t.waiter) answer_finished(t);
  }

  void answer_finished(Transfer& t) {
    switch (t.wait_for) {
      case WaitFor::head:
        if (t.head_ready) {
          complete(t, Outcome{Outcome::Kind::head, {}});
        } else {
          complete(t, Outcome{Outcome::Kind::failed, t.failed ? t.error : std::string("no response head")});
        }
        break;
      case WaitFor::chunk:
        if (!t.buffered.empty()) {
          complete(t, Outcome{Outcome::Kind::chunk, std::exchange(t.buffered, {})});
        } else if (t.failed) {
          complete(t, Outcome{Outcome::Kind::failed, t.error});
        } else {
          complete(t, Outcome{Outcome::Kind::end, {}});
        }
        break;
      case WaitFor::all:
        if (t.failed) {
          complete(t, Outcome{Outcome::Kind::failed, t.error});
        } else {
          complete(t, Outcome{Outcome::Kind::chunk, std::exchange(t.buffered, {})});
        }
        break;
    }
  }

  void resume(Transfer& t) {
    if (!t.paused || t.easy == nullptr) return;
    t.paused = false;
    CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) finish(t, curl_error_text(rc, t.errbuf));
  }

  void start_wait(const std::shared_ptr<Transfer>& t, WaitFor what, Waiter handler) {
    if (t->waiter) {
      post_outcome(std::move(handler), Outcome{Outcome::Kind::failed, "another read is in progress"});
      return;
    }
    t->waiter.emplace(std::move(handler));
    t->wait_for = what;
    if (what == WaitFor::all) t->whole = true;
    if (t->finished) {
      answer_finished(*t);
      return;
    }
    switch (what) {
      case WaitFor::head:
        if (t->head_ready) complete(*t, Outcome{Outcome::Kind::head, {}});
        break;
      case WaitFor::chunk:
        if (!t->buffered.empty()) complete(*t, Outcome{Outcome::Kind::chunk, std::exchange(t->buffered, {})});
        resume(*t);
        break;
      case WaitFor::all:
        resume(*t);
        break;
    }
  }

  // The reader gave up (its coroutine was cancelled): the call ends, unless the reader asked
  // to read on after that.
  void abandon_wait(Transfer& t) {
    if (!t.waiter) return;
    if (t.finished || t.outlives_cancelled_reads.load(std::memory_order_relaxed)) {
      complete(t, Outcome{Outcome::Kind::failed, std::string(kCancelled)});
      return;
    }
    finish(t, std::string(kCancelled));
  }

  void complete(Transfer& t, Outcome outcome) {
    Waiter handler = std::move(*t.waiter);
    t.waiter.reset();
    if (holding && handler.executor == exec) {
      held.emplace_back(std::move(handler), std::move(outcome));
      return;
    }
    post_outcome(std::move(handler), std::move(outcome));
  }

  // What a reader waiting for `what` would be answered right now, taken as start_wait
  // would take it; nothing when it would have to wait, or when the caller is not on the
  // core's own thread (whose state this reads).
  std::optional<Outcome> take_ready(Transfer& t, WaitFor what) {
    if (!on_own_thread() || t.waiter) return std::nullopt;
    if (what == WaitFor::all) {
      if (!t.finished) return std::nullopt;
      if (t.failed) return Outcome{Outcome::Kind::failed, t.error};
      return Outcome{Outcome::Kind::chunk, std::exchange(t.buffered, {})};
    }
    if (what != WaitFor::chunk) return std::nullopt;
    if (!t.buffered.empty()) {
      Outcome out{Outcome::Kind::chunk, std::exchange(t.buffered, {})};
      resume(t);
      return out;
    }
    if (!t.finished) return std::nullopt;
    if (t.failed) return Outcome{Outcome::Kind::failed, t.error};
    return Outcome{Outcome::Kind::end, {}};
  }

  // Whether take_ready would answer a reader of the next chunk at once.
  bool chunk_ready(const Transfer& t) const {
    return on_own_thread() && !t.waiter && (!t.buffered.empty() || t.finished);
  }

  bool on_own_thread() const {
    const auto* loop = exec.target<asio::io_context::executor_type>();
    return loop != nullptr && loop->running_in_this_thread();
  }

  // While libcurl runs from one of the core's own handlers (a readiness or a timer wait),
  // the outcomes for readers that resume on the core's executor are held, and handed over
  // inline once libcurl has returned, instead of each in a handler posted for the next
  // turn of the loop (a turn that first polls the loop's descriptors once more).
  template <class Run>
  void holding_outcomes(Run&& run_libcurl) {
    holding = true;
    try {
      std::forward<Run>(run_libcurl)();
      answer_deferred_chunks();
    } catch (...) {
      deferred_chunks.clear();
      holding = false;
      for (auto& [waiter, outcome] : held) post_outcome(std::move(waiter), std::move(outcome));
      held.clear();
      throw;
    }
    holding = false;
    if (held.empty()) return;
    // A reader resumed here may come back to this core: what that adds is posted.
    std::vector<std::pair<Waiter, Outcome>> ready;
    ready.swap(held);
    std::size_t next = 0;
    try {
      while (next < ready.size()) {
        auto& [waiter, outcome] = ready[next++];
        waiter.handler.get_cancellation_slot().clear();
        std::move(waiter.handler)(std::move(outcome));
      }
    } catch (...) {
      // A reader that throws leaves the others to their own turns, as posted ones would.
      for (; next < ready.size(); ++next) post_outcome(std::move(ready[next].first), std::move(ready[next].second));
      throw;
    }
    ready.clear();
    if (held.empty()) held.swap(ready);  // keeps the room for the next turn
  }

  // Readers of a chunk whose bytes came while libcurl ran get them all now. Each of these
  // transfers is still alive: its reader's wait holds it, and no reader has run yet.
  void answer_deferred_chunks() {
    for (Transfer* t : deferred_chunks) {
      t->chunk_deferred = false;
      if (t->waiter && t->wait_for == WaitFor::chunk && !t->buffered.empty()) {
        complete(*t, Outcome{Outcome::Kind::chunk, std::exchange(t->buffered, {})});
      }
    }
    deferred_chunks.clear();
  }

  // Never runs the reader inline: it may be inside a libcurl callback right now.
  void post_outcome(Waiter handler, Outcome outcome) {
    asio::any_io_executor ex = std::move(handler.executor);
    asio::post(ex, [h = std::move(handler.handler), o = std::move(outcome)]() mutable {
      h.get_cancellation_slot().clear();
      std::move(h)(std::move(o));
    });
  }

  void shutdown() {
    std::vector<std::shared_ptr<Transfer>> running;
    running.reserve(active.size());
    for (auto& [ptr, t] : active) running.push_back(t);
    for (auto& t : running) finish(*t, std::string(kShutDown));
    close_multi();
  }

  void close_multi() {
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [fd, w] : sockets) w->stop();
    sockets.clear();
    opened.clear();
    for (auto& [ptr, t] : active) {
      if (t->easy != nullptr) curl_multi_remove_handle(multi, t->easy);
      t->added = false;
    }
    timer.cancel();
    curl_multi_cleanup(multi);
    multi = nullptr;
    drop_idle_easy();
    if (share != nullptr) curl_share_cleanup(share);
    share = nullptr;
  }

  // ---- building a transfer (any thread; touches nothing shared but the handle pool) ----

  util::Result<std::shared_ptr<Transfer>> prepare(ClientRequest& request) const;

  // Finished easy handles are reset and kept for later calls, which spares each call
  // libcurl's allocation of its per-handle state and buffers.
  CURL* take_easy() const {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle_easy.empty()) {
        CURL* e = idle_easy.back();
        idle_easy.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }

  void recycle_easy(CURL* e) const {
    if (e == nullptr) return;
    if (multi == nullptr) {
      curl_easy_cleanup(e);
      return;
    }
    curl_easy_reset(e);
    {
      std::lock_guard lock(pool_mutex);
      if (idle_easy.size() < kIdleEasyHandles) {
        idle_easy.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  void drop_idle_easy() {
    std::lock_guard lock(pool_mutex);
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
    idle_easy.clear();
  }

  static constexpr std::size_t kIdleEasyHandles = 256;
  mutable std::mutex pool_mutex;
  mutable std::vector<CURL*> idle_easy;

  asio::any_io_executor exec;
  asio::steady_timer timer;
  ClientOptions options;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  // The sockets libcurl opened for connections and has not closed through on_close_socket, by
  // number, with their inode (an entry outlives a socket libcurl closed unannounced).
  std::unordered_map<curl_socket_t, ino_t> opened;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  // The most calls in progress at once in this period of `peak_memory` and in the one before.
  std::size_t peak_now = 0;
  std::size_t peak_before = 0;
  std::chrono::steady_clock::time_point peak_since{};
  // libcurl's deadline and the timer wait that serves it.
  std::optional<std::chrono::steady_clock::time_point> due;
  std::chrono::steady_clock::time_point armed_at;
  bool timer_armed = false;
  bool kick_posted = false;
  bool starting = false;
  bool kick_now = false;
  // Readers' outcomes held while libcurl runs (see holding_outcomes).
  bool holding = false;
  std::vector<std::pair<Waiter, Outcome>> held;
  // Transfers whose waiting reader is answered when libcurl returns (see on_body).
  std::vector<Transfer*> deferred_chunks;
};

namespace {

struct ParsedUrl {
  std::shared_ptr<CURLU> url;
  bool https = false;
};

// Refuses everything but absolute http and https URLs, before any connection; libcurl
// would otherwise guess "http://" for a URL without a scheme.
util::Result<ParsedUrl> parse_url(const std::string& text) {
  std::shared_ptr<CURLU> url(curl_url(), curl_url_cleanup);
  if (url == nullptr) return util::Error("out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return util::make_error("URL rejected: {}", curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string lowered = rc == CURLUE_OK && scheme != nullptr ? util::ascii_lower(scheme) : std::string();
  curl_free(scheme);
  if (lowered != "http" && lowered != "https") {
    return util::make_error("Protocol \"{}\" not supported or disabled in libcurl", lowered);
  }
  return ParsedUrl{std::move(url), lowered == "https"};
}

// The URL parsed once per thread: a gateway calls the same few provider URLs again and
// again. libcurl only reads a URL handle (it copies it for the connection), so transfers
// share one. A thread that meets many URLs starts its table afresh.
util::Result<ParsedUrl> parsed_url(const std::string& text) {
  static constexpr std::size_t kKeptUrls = 64;
  thread_local std::unordered_map<std::string, ParsedUrl> parsed;
  if (auto known = parsed.find(text); known != parsed.end()) return known->second;
  auto made = parse_url(text);
  if (!made) return made;
  if (parsed.size() >= kKeptUrls) parsed.clear();
  parsed.emplace(text, *made);
  return made;
}

}  // namespace

util::Result<std::shared_ptr<Transfer>> ClientCore::prepare(ClientRequest& request) const {
  auto url = parsed_url(request.url);
  if (!url) return std::move(url).error();
  const bool https = url->https;
  auto t = std::make_shared<Transfer>();
  t->core = const_cast<ClientCore*>(this);
  t->url = std::move(url->url);
  t->max_buffered = options.max_buffered_body;
  t->easy = take_easy();
  if (t->easy == nullptr) return util::Error("curl_easy_init failed");
  CURL* e = t->easy;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, t->core);
  set(CURLOPT_OPENSOCKETFUNCTION, &ClientCore::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, t->core);
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_CURLU, t->url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS a second call waits for a connection being set up, to learn whether it can
  // share it over HTTP/2, rather than opening one more.
  if (https) set(CURLOPT_PIPEWAIT, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout.count())));
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.timeout->count())));
  // Proxies are always set explicitly (an empty value means none), so libcurl never
  // reads the environment itself.
  set(CURLOPT_PROXY, https ? https_proxy.c_str() : http_proxy.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_HEADERFUNCTION, &ClientCore::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &ClientCore::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_PREREQFUNCTION, &ClientCore::on_prereq);
  set(CURLOPT_PREREQDATA, t.get());

  bool has_content_type = false;
  bool has_expect = false;
  std::string line;
  for (const auto& [name, value] : request.headers) {
    if (!util::is_header_token(name) || !util::is_sendable_header_value(value)) continue;
    if (util::ascii_iequals(name, "content-length") || util::ascii_iequals(name, "transfer-encoding")) continue;
    if (util::ascii_iequals(name, "content-type")) has_content_type = true;
    if (util::ascii_iequals(name, "expect")) has_expect = true;
    line.assign(name);
    // "name;" is libcurl's way to send a header with an empty value.
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return util::Error("out of memory");
    t->header_list = next;
  }
  // Drop libcurl's own form content type and its Expect: 100-continue round trip.
  for (const char* removal : {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
    if (removal == nullptr) continue;
    curl_slist* next = curl_slist_append(t->header_list, removal);
    if (next == nullptr) return util::Error("out of memory");
    t->header_list = next;
  }
  set(CURLOPT_HTTPHEADER, t->header_list);

  const Method m = request.method;
  const bool body_always = m == Method::post || m == Method::put || m == Method::patch;
  const bool send_body = m != Method::head && (body_always || !request.body.empty());
  if (m == Method::head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (m == Method::post) {
    set(CURLOPT_POST, 1L);
  } else if (m != Method::get || send_body) {
    std::string_view text = boost::beast::http::to_string(m);
    if (m == Method::unknown || text.empty()) return util::Error("unsupported request method");
    set(CURLOPT_CUSTOMREQUEST, std::string(text).c_str());
  }
  if (send_body) {
    t->request_body = std::move(request.body);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    set(CURLOPT_POSTFIELDS, t->request_body.data());
    // Only for such bodies: over TLS libcurl takes the buffer for every request.
    if (t->request_body.size() >= kBodyApartFromHead) {
      set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min(t->request_body.size(), kLargestUploadBuffer)));
    }
  }
  // libcurl reads a reply 16 KiB at a time by default and polls the socket after each read to
  // see whether more is waiting: a long stream that arrives at once costs two system calls per
  // 16 KiB. A 64 KiB buffer reads it in a quarter of the calls.
  set(CURLOPT_BUFFERSIZE, kReadBufferBytes);
  if (rc != CURLE_OK) return util::Error(curl_error_text(rc, t->errbuf));
  return t;
}

namespace {

// Starts (when asked) and then waits on a transfer from any coroutine. The wait is
// cancellable: a cancelled reader ends the call.
template <class Token>
auto async_wait_transfer(std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> transfer, WaitFor what,
                         bool start, Token&& token) {
  return asio::async_initiate<Token, void(Outcome)>(
      [](auto handler, std::shared_ptr<ClientCore> core, std::shared_ptr<Transfer> t, WaitFor what, bool start) {
        asio::any_io_executor ex = asio::get_associated_executor(handler, core->exec);
        Waiter waiter{asio::any_completion_handler<void(Outcome)>(std::move(handler)), std::move(ex)};
        // The type-erased handler answers cancellation through a slot of its own.
        auto slot = waiter.handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([core, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            asio::post(core->exec, [core, weak] {
              if (auto t = weak.lock()) core->abandon_wait(*t);
            });
          });
        }
        // Runs at once when the caller is on the core's own worker: what is found here for
        // a reader is posted, never run inline, so this cannot re-enter it.
        asio::dispatch(core->exec, [core, t = std::move(t), what, start, h = std::move(waiter)]() mutable {
          if (start) core->start(t);
          core->start_wait(t, what, std::move(h));
        });
      },
      token, std::move(core), std::move(transfer), what, start);
}

std::optional<std::string> env_value(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

}  // namespace detail

// ---- ClientOptions ----

ClientOptions ClientOptions::from_environment() {
  ClientOptions o;
  o.http_proxy = detail::env_value("HTTP_PROXY", "http_proxy");
  o.https_proxy = detail::env_value("HTTPS_PROXY", "https_proxy");
  o.all_proxy = detail::env_value("ALL_PROXY", "all_proxy");
  o.no_proxy = detail::env_value("NO_PROXY", "no_proxy");
  return o;
}

// ---- Client ----

struct Client::Owner {
  ~Owner() {
    for (auto& core : cores) asio::post(core->exec, [core = core] { core->shutdown(); });
  }

  // The core of the caller's own worker, so the call's I/O stays on the caller's thread;
  // from any other thread the cores take turns.
  const std::shared_ptr<detail::ClientCore>& core_for_caller() {
    if (runtime != nullptr) {
      Runtime::Place place = Runtime::current();
      if (place.runtime == runtime) return cores[place.index];
    }
    if (cores.size() == 1) return cores.front();
    return cores[next.fetch_add(1, std::memory_order_relaxed) % cores.size()];
  }

  std::vector<std::shared_ptr<detail::ClientCore>> cores;
  const Runtime* runtime = nullptr;  // whose workers the cores run on, in worker order
  std::atomic<unsigned> next{0};
};

namespace {

// Every client's cores, for release_idle_client_memory.
std::mutex live_cores_mutex;
std::vector<std::weak_ptr<detail::ClientCore>> live_cores;

util::Result<void> start_libcurl() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return util::make_error("libcurl failed to start: {}", curl_easy_strerror(global));
  return util::ok();
}

}  // namespace

util::Result<Client> Client::create(asio::any_io_executor executor, ClientOptions options) {
  if (auto started = start_libcurl(); !started) return std::move(started).error();
  auto core = std::make_shared<detail::ClientCore>(asio::make_strand(std::move(executor)), std::move(options));
  auto ready = core->init();
  if (!ready) return std::move(ready).error();
  auto owner = std::make_shared<Owner>();
  owner->cores.push_back(std::move(core));
  return Client(std::move(owner));
}

util::Result<Client> Client::create(Runtime& runtime, ClientOptions options) {
  if (auto started = start_libcurl(); !started) return std::move(started).error();
  auto owner = std::make_shared<Owner>();
  owner->runtime = &runtime;
  for (unsigned i = 0; i < runtime.thread_count(); ++i) {
    auto core = std::make_shared<detail::ClientCore>(runtime.worker(i).get_executor(), options);
    auto ready = core->init();
    if (!ready) return std::move(ready).error();
    {
      std::lock_guard lock(live_cores_mutex);
      std::erase_if(live_cores, [](const auto& weak) { return weak.expired(); });
      live_cores.push_back(core);
    }
    owner->cores.push_back(std::move(core));
  }
  return Client(std::move(owner));
}

void release_idle_client_memory() {
  std::vector<std::shared_ptr<detail::ClientCore>> cores;
  {
    std::lock_guard lock(live_cores_mutex);
    for (auto& weak : live_cores) {
      if (auto core = weak.lock()) cores.push_back(std::move(core));
    }
  }
  for (auto& core : cores) asio::post(core->exec, [core] { core->drop_idle_easy(); });
}

const ClientOptions& Client::options() const { return owner_->cores.front()->options; }

asio::awaitable<util::Result<ClientResponse>> Client::send(ClientRequest request) const {
  auto core = owner_->core_for_caller();
  auto transfer = core->prepare(request);
  if (!transfer) co_return std::move(transfer).error();
  auto outcome = co_await detail::async_wait_transfer(core, *transfer, detail::WaitFor::head, true,
                                                      asio::use_awaitable);
  if (outcome.kind != detail::Outcome::Kind::head) co_return util::Error(std::move(outcome.data));
  co_return ClientResponse(std::move(core), std::move(*transfer));
}

// ---- ClientResponse ----

ClientResponse::ClientResponse(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::Transfer> transfer)
    : core_(std::move(core)), transfer_(std::move(transfer)) {}

ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ClientResponse::~ClientResponse() { release(); }

void ClientResponse::release() {
  if (!core_ || !transfer_) return;
  auto exec = core_->exec;
  asio::post(exec, [core = std::move(core_), t = std::move(transfer_)] {
    core->finish(*t, std::string(detail::kCancelled));
  });
}

unsigned ClientResponse::status() const { return transfer_ ? transfer_->status : 0; }

const util::HeaderMap& ClientResponse::headers() const {
  static const util::HeaderMap kNone;
  return transfer_ ? transfer_->headers : kNone;
}

asio::awaitable<util::Result<std::optional<std::string>>> ClientResponse::next_chunk() {
  if (!core_ || !transfer_) co_return util::Error(std::string(detail::kCancelled));
  // Bytes already here are taken without a wait, which would cost a turn of the loop.
  std::optional<detail::Outcome> ready = core_->take_ready(*transfer_, detail::WaitFor::chunk);
  if (!ready) {
    ready = co_await detail::async_wait_transfer(core_, transfer_, detail::WaitFor::chunk, false,
                                                 asio::use_awaitable);
  }
  detail::Outcome& outcome = *ready;
  switch (outcome.kind) {
    case detail::Outcome::Kind::chunk:
      co_return std::optional<std::string>(std::move(outcome.data));
    case detail::Outcome::Kind::end:
      co_return std::optional<std::string>();
    default:
      co_return util::Error(std::move(outcome.data));
  }
}

bool ClientResponse::chunk_ready() const { return core_ && transfer_ && core_->chunk_ready(*transfer_); }

asio::awaitable<util::Result<std::string>> ClientResponse::read_all() {
  if (!core_ || !transfer_) co_return util::Error(std::string(detail::kCancelled));
  std::optional<detail::Outcome> ready = core_->take_ready(*transfer_, detail::WaitFor::all);
  if (!ready) {
    ready = co_await detail::async_wait_transfer(core_, transfer_, detail::WaitFor::all, false,
                                                 asio::use_awaitable);
  }
  detail::Outcome& outcome = *ready;
  if (outcome.kind == detail::Outcome::Kind::failed) co_return util::Error(std::move(outcome.data));
  co_return std::move(outcome.data);
}

void ClientResponse::outlive_cancelled_reads() {
  if (transfer_) transfer_->outlives_cancelled_reads.store(true, std::memory_order_relaxed);
}

void ClientResponse::cancel() {
  if (!core_ || !transfer_) return;
  asio::post(core_->exec, [core = core_, t = transfer_] { core->finish(*t, std::string(detail::kCancelled)); });
}

}  // namespace http
