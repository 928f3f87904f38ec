#include "service/httpfront.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/suffixtable.h"
#include "registry/answers/answerjson.h"
#include "registry/text/codes.h"
#include "registry/text/names.h"
#include "service/bulkstream.h"
#include "service/checkrequest.h"
#include "service/clientaddress.h"
#include "service/headerrules.h"
#include "service/pages.h"
#include "service/platform.h"
#include "service/replies.h"
#include "service/webpage.h"

namespace domainreg::service {

namespace {

using Clock = std::chrono::steady_clock;

// What a bulk refused for want of body memory is asked to wait: bodies are read in seconds.
constexpr std::chrono::seconds kBodyRetryAfter{5};

// The endpoints as the log names them.
constexpr std::string_view kWindowEndpoint = "/cgi-bin/Check.cgi";
constexpr std::string_view kSingleEndpoint = "GET /v1/check";
// The share of the body memory one address may hold: 8 MiB of the 64 MiB by default, eight
// whole bulk bodies.
constexpr std::size_t kBodySharesPerAddress = 8;
// Bytes libmicrohttpd asks a bulk stream for at a time.
constexpr std::size_t kStreamBlock = 16384;

}  // namespace

struct HttpFront::Request {
    HttpFront* front = nullptr;
    std::string target;  // as it arrived, before any decoding
    std::string client;  // POST: the client's address, its body counted against it
    Clock::time_point begun = Clock::now();

    bool headRead = false;
    ParsedTarget parsed;
    std::string corsOrigin;  // API: an allowed foreign origin that asked
    bool post = false;
    std::string body;  // POST: as much of the body as the limit allows
    bool bodyTooLarge = false;
    std::size_t bodyHeld = 0;  // bytes counted against the front's body memory
    bool bodyRefused = false;  // the body memory was at its bound
    // A check waiting for the lookup engine.
    bool parked = false;
    std::atomic<bool> answered{false};
    registry::DomainName name;
    std::string suffix;
    std::shared_ptr<const registry::Route> route;  // as the name was resolved; null: the suffix's
    registry::LookupResult lookup;
    std::shared_ptr<BulkStream> stream;
    BulkRefusal refusal;  // a bulk refused once its body was read

    ~Request() {
        if (stream) {
            stream->close();
        }
        front->releaseBody(client, bodyHeld);
    }

    // Makes room for a body of `bytes` within the front's body memory, counting its capacity:
    // exactly `bytes` when the length is known at once, else growing by halves again. The
    // room is counted against the client's address too (`client`, set before).
    bool fitBody(std::size_t bytes) {
        if (bytes <= bodyHeld) {
            return true;
        }
        const std::size_t room = std::max(bytes, std::min(bodyHeld + bodyHeld / 2, kMaxBulkBody));
        if (!front->holdBody(client, room - bodyHeld)) {
            return false;
        }
        bodyHeld = room;
        body.reserve(room);
        return true;
    }

    void dropBody() {
        body.clear();
        body.shrink_to_fit();
        front->releaseBody(client, bodyHeld);
        bodyHeld = 0;
    }
};

namespace {

bool isApi(TargetKind kind) {
    return kind == TargetKind::ApiCheck || kind == TargetKind::ApiSuffixes ||
           kind == TargetKind::ApiCodes;
}

std::optional<std::string_view> header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (!value) {
        return std::nullopt;
    }
    return std::string_view(value);
}

}  // namespace

// libmicrohttpd's entry points, as static functions with C linkage-compatible signatures.
struct FrontCallbacks {
    static void* begin(void* cls, const char* uri, MHD_Connection*) {
        auto* front = static_cast<HttpFront*>(cls);
        front->requestBegun();
        auto* request = new HttpFront::Request;
        request->front = front;
        request->target = uri ? uri : "";
        return request;
    }

    static void end(void* cls, MHD_Connection* connection, void** context,
                    MHD_RequestTerminationCode) {
        auto* front = static_cast<HttpFront*>(cls);
        auto* request = static_cast<HttpFront::Request*>(*context);
        if (request && request->stream) {
            front->m_loop.forgetStream(request->stream->fd);  // before its socket is closed
        }
        delete request;
        *context = nullptr;
        front->m_deadlines.arm(connection);  // the next request's clock starts now
        front->requestEnded();
    }

    static void connectionEvent(void* cls, MHD_Connection* connection, void** socketContext,
                                MHD_ConnectionNotificationCode code) {
        auto* front = static_cast<HttpFront*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            if (front->m_deadlines.watch(connection, connectionFd(connection))) {
                *socketContext = namedByHeaderContext();
            }
        } else {
            front->m_deadlines.forget(connection);
        }
    }

    // Every answer goes out through here: taking it is the client's part again, so its clock
    // runs from now.
    static MHD_Result reply(HttpFront& front, MHD_Connection* connection, unsigned status,
                            const std::string& body, std::string_view type,
                            const ReplyHeaders& headers = {}) {
        front.m_deadlines.arm(connection);
        return queue(connection, status, body, type, headers);
    }

    static MHD_Result replyError(HttpFront& front, MHD_Connection* connection,
                                 const HttpFront::Request& request, unsigned status,
                                 std::string_view error, const ReplyHeaders& extra = {},
                                 std::string_view reasonCode = {}) {
        ReplyHeaders headers = extra;
        headers.corsOrigin = request.corsOrigin;
        return reply(front, connection, status, registry::errorJson(error, reasonCode), kJson,
                     headers);
    }

    static MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                             const char*, const char* uploadData, std::size_t* uploadSize,
                             void** context) {
        auto* front = static_cast<HttpFront*>(cls);
        auto* request = static_cast<HttpFront::Request*>(*context);
        if (!request) {
            return MHD_NO;
        }
        const std::string_view verb = method ? method : "";
        // The first call comes with the head alone; answering only once the whole request is
        // in keeps the connection open for the next one.
        if (!request->headRead) {
            request->headRead = true;
            request->parsed = parseTarget(request->target);
            if (const auto refused = refuseHead(*front, connection, *request)) {
                return *refused;
            }
            if (isApi(request->parsed.kind)) {
                return apiHead(*front, connection, *request, verb);
            }
            if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
                // Answered at once; libmicrohttpd then closes the connection rather than read
                // a body it was never meant to receive.
                return reply(*front, connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                             errorPage(ErrorPage::BadMethod), kHtml);
            }
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            if (request->post && !request->bodyTooLarge && !request->bodyRefused) {
                const std::size_t wanted = request->body.size() + *uploadSize;
                if (wanted > kMaxBulkBody) {
                    request->bodyTooLarge = true;
                    request->dropBody();
                } else if (!request->fitBody(wanted)) {
                    request->bodyRefused = true;  // a body of unknown length outgrew the room
                    request->dropBody();
                } else {
                    request->body.append(uploadData, *uploadSize);
                }
            }
            *uploadSize = 0;  // a GET has no use for a body: drop whatever came
            return MHD_YES;
        }
        if (request->parked) {
            if (!request->answered.load()) {
                return MHD_YES;
            }
            return request->post ? startStream(*front, connection, *request)
                                 : answerLookup(*front, connection, *request);
        }
        const ParsedTarget& target = request->parsed;
        switch (target.kind) {
            case TargetKind::Health:
                return reply(*front, connection, MHD_HTTP_OK, "ok\n", kText);
            case TargetKind::Metrics: {
                const CheckServices& services = front->m_services;
                std::string text =
                    services.metrics.render(services.engine.counters(), services.cache.size());
                text += renderRoutingMetrics(*services.suffixes.routing().current());
                if (services.shared) {
                    registry::SharedStore::Counters counters = services.sharedStore->counters();
                    if (services.sharedReader) {
                        counters += services.sharedReader->counters();
                    }
                    text += renderSharedMetrics(counters, services.shared->answeredElsewhere());
                }
                if (services.moreMetrics) {
                    text += services.moreMetrics();
                }
                return reply(*front, connection, MHD_HTTP_OK, text, kMetricsType);
            }
            case TargetKind::NotFound:
                // The page's own paths ("/", its script, its style) are none of the above.
                if (MHD_Response* page = webAssetResponse(request->target)) {
                    return servePage(*front, connection, *request, page);
                }
                return reply(*front, connection, MHD_HTTP_NOT_FOUND, errorPage(ErrorPage::NotFound),
                             kHtml);
            case TargetKind::BadQuery:
                return reply(*front, connection, MHD_HTTP_BAD_REQUEST,
                             errorPage(ErrorPage::BadQuery), kHtml);
            case TargetKind::ApiSuffixes:
                return reply(*front, connection, MHD_HTTP_OK,
                             front->m_services.suffixes.suffixesJson(front->m_limits.bulkMax),
                             kJson, {.corsOrigin = request->corsOrigin});
            case TargetKind::ApiCodes:
                return reply(*front, connection, MHD_HTTP_OK, registry::codesJson(), kJson,
                             {.corsOrigin = request->corsOrigin});
            case TargetKind::ApiCheck:
                return request->post ? bulk(*front, connection, *request)
                                     : apiCheck(*front, connection, *request);
            case TargetKind::Check:
                break;
        }
        return check(*front, connection, *request, target);
    }

    // The page answers under the API's Host and Origin rules: a foreign name rebound to this
    // address gets no page that could call the API as its own origin.
    static MHD_Result servePage(HttpFront& front, MHD_Connection* connection,
                                const HttpFront::Request& request, MHD_Response* page) {
        const AccessDecision access = front.m_services.access.decide(
            header(connection, MHD_HTTP_HEADER_HOST), header(connection, "Origin"));
        if (access.status != 0) {
            MHD_destroy_response(page);
            return replyError(front, connection, request, access.status, access.error);
        }
        front.m_deadlines.arm(connection);
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, page);
        MHD_destroy_response(page);
        return queued;
    }

    // Heads refused whatever they ask for: header lines that could be read in two ways (400);
    // a browser's request from another site's page for a check (403), which would spend the
    // registries' patience on the user's behalf unseen; /metrics under the API's Host rules.
    static std::optional<MHD_Result> refuseHead(HttpFront& front, MHD_Connection* connection,
                                                const HttpFront::Request& request) {
        std::vector<HeaderLine> lines;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* user, MHD_ValueKind, const char* key, const char* value) {
                static_cast<std::vector<HeaderLine>*>(user)->emplace_back(key ? key : "",
                                                                          value ? value : "");
                return MHD_YES;
            },
            &lines);
        if (const auto fault = headerFault(lines)) {
            return replyError(front, connection, request, MHD_HTTP_BAD_REQUEST,
                              "bad request: " + *fault);
        }
        const TargetKind kind = request.parsed.kind;
        const AccessDecision access = front.m_services.access.decide(
            header(connection, MHD_HTTP_HEADER_HOST), header(connection, "Origin"));
        // An origin allowed with --allow-origin is another site by nature.
        if ((isApi(kind) || kind == TargetKind::Check) && access.corsOrigin.empty() &&
            crossSite(header(connection, "Sec-Fetch-Site"))) {
            return replyError(front, connection, request, MHD_HTTP_FORBIDDEN,
                              "requests from another site's pages are not answered");
        }
        if (kind == TargetKind::Metrics && access.status != 0) {
            return replyError(front, connection, request, access.status, access.error);
        }
        return std::nullopt;
    }

    // The API's head: who asks, with which method, and how big a body.
    static MHD_Result apiHead(HttpFront& front, MHD_Connection* connection,
                              HttpFront::Request& request, std::string_view verb) {
        const AccessDecision access = front.m_services.access.decide(
            header(connection, MHD_HTTP_HEADER_HOST), header(connection, "Origin"));
        if (access.status != 0) {
            return replyError(front, connection, request, access.status, access.error);
        }
        request.corsOrigin = access.corsOrigin;
        const bool checkPath = request.parsed.kind == TargetKind::ApiCheck;
        const std::string_view allow =
            checkPath ? "GET, HEAD, POST, OPTIONS" : "GET, HEAD, OPTIONS";
        if (verb == MHD_HTTP_METHOD_OPTIONS) {
            return preflight(front, connection, request, allow);
        }
        request.post = checkPath && verb == MHD_HTTP_METHOD_POST;
        if (request.post) {
            request.client = clientOf(front.m_limits.trustedProxies, connection);
        }
        if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD && !request.post) {
            return replyError(front, connection, request, MHD_HTTP_METHOD_NOT_ALLOWED,
                              "method not allowed: " + std::string(verb.substr(0, 20)),
                              {.allow = allow, .corsOrigin = {}});
        }
        if (const auto length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            request.post && length) {
            std::size_t bytes = 0;
            const auto [end, error] =
                std::from_chars(length->data(), length->data() + length->size(), bytes);
            if (error != std::errc{} || bytes > kMaxBulkBody) {
                // Refused before the body comes; libmicrohttpd then closes the connection.
                return replyError(front, connection, request, MHD_HTTP_CONTENT_TOO_LARGE,
                                  "the body is over 1 MiB");
            }
            if (!request.fitBody(bytes)) {
                return refuseForBodyMemory(front, connection, request);
            }
        }
        return MHD_YES;
    }

    static MHD_Result refuseForBodyMemory(HttpFront& front, MHD_Connection* connection,
                                          const HttpFront::Request& request) {
        front.m_services.metrics.countBodyRefused();
        return replyError(front, connection, request, MHD_HTTP_SERVICE_UNAVAILABLE,
                          "too many bulk requests are being received: try again shortly",
                          {.retryAfter = kBodyRetryAfter, .corsOrigin = {}});
    }

    // A browser's question before a cross-origin POST.
    static MHD_Result preflight(HttpFront& front, MHD_Connection* connection,
                                const HttpFront::Request& request, std::string_view allow) {
        MHD_Response* response =
            MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (!response) {
            return MHD_NO;
        }
        addHeaders(response, MHD_HTTP_NO_CONTENT, kText, {.corsOrigin = request.corsOrigin});
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, std::string(allow).c_str());
        if (!request.corsOrigin.empty()) {
            MHD_add_response_header(response, "Access-Control-Allow-Methods",
                                    std::string(allow).c_str());
            MHD_add_response_header(response, "Access-Control-Allow-Headers", "Content-Type");
            MHD_add_response_header(response, "Access-Control-Max-Age", "600");
        }
        front.m_deadlines.arm(connection);
        const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_NO_CONTENT, response);
        MHD_destroy_response(response);
        return result;
    }

    static MHD_Result check(HttpFront& front, MHD_Connection* connection,
                            HttpFront::Request& request, const ParsedTarget& target) {
        request.suffix = std::string(DisplaySuffix(target.row));
        registry::NameResult made = registry::makeDomainName(target.labelUtf8, request.suffix);
        if (!made.ok()) {
            return reply(front, connection, MHD_HTTP_BAD_REQUEST,
                         errorPage(ErrorPage::NotRegistrable), kHtml);
        }
        request.name = std::move(made.domain);
        return lookUp(front, connection, request);
    }

    static MHD_Result apiCheck(HttpFront& front, MHD_Connection* connection,
                               HttpFront::Request& request) {
        const auto input = nameParameter(request.parsed.query);
        if (!input) {
            return replyError(front, connection, request, MHD_HTTP_BAD_REQUEST,
                              "give one name: /v1/check?name=NAME");
        }
        ApiName resolved = front.m_services.suffixes.resolve(*input);
        if (!resolved.ok()) {
            front.m_services.metrics.countInvalidName();
            // The same object as a bulk line for the name.
            return reply(front, connection, MHD_HTTP_BAD_REQUEST,
                         registry::invalidJson(*input, resolved.error, resolved.reasonCode,
                                               resolved.reducedFrom),
                         kJson, {.corsOrigin = request.corsOrigin});
        }
        request.name = std::move(resolved.domain);
        request.suffix = std::move(resolved.suffix);
        request.route = std::move(resolved.route);
        return lookUp(front, connection, request);
    }

    // Answers at once from an override or the cache, else parks the connection until the
    // lookup answers.
    static MHD_Result lookUp(HttpFront& front, MHD_Connection* connection,
                             HttpFront::Request& request) {
        if (const auto found = front.m_checker.answerAtHand(request.name.name)) {
            return answer(front, connection, request, *found);
        }
        request.parked = true;
        front.m_deadlines.hold(connection);  // the lookup engine bounds this wait
        front.m_checker.lookUp(
            {request.name.name,
             request.suffix,
             clientOf(front.m_limits.trustedProxies, connection),
             false,
             nullptr,
             0,
             {},
             request.route},
            [connection] { MHD_suspend_connection(connection); },
            [&front, &request, connection](const registry::LookupResult& result) {
                request.lookup = result;
                request.answered.store(true);
                front.m_loop.resume(connection);
            });
        return MHD_YES;
    }

    static MHD_Result answerLookup(HttpFront& front, MHD_Connection* connection,
                                   HttpFront::Request& request) {
        return answer(front, connection, request, fromLookup(request.lookup));
    }

    static MHD_Result answer(HttpFront& front, MHD_Connection* connection,
                             HttpFront::Request& request, const Found& found) {
        const auto elapsed = Clock::now() - request.begun;
        const bool api = request.parsed.kind == TargetKind::ApiCheck;
        front.m_services.metrics.countCheck(found.verdict, elapsed);
        front.m_services.log.write(checkLogLine(
            clientOf(front.m_limits.trustedProxies, connection), request.name.name, found.verdict,
            found.source, found.reason, elapsed, api ? kSingleEndpoint : kWindowEndpoint));
        const bool unknown = found.verdict == registry::Verdict::Unknown;
        const unsigned status = unknown ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_OK;
        const ReplyHeaders headers{
            unknown ? std::max(found.retryAfter, kUnknownRetryAfter) : std::chrono::seconds{},
            "GET, HEAD", request.corsOrigin};
        if (api) {
            const auto input = nameParameter(request.parsed.query);
            return reply(front, connection, status,
                         foundJson(request.name.name, request.name.unicodeName, found, std::nullopt,
                                   input ? registry::canonicalText(*input).reducedFrom : ""),
                         kJson, headers);
        }
        return reply(front, connection, status, verdictPage(found.verdict, request.name), kHtml,
                     headers);
    }

    // POST /v1/check: every name of the body answered on one streamed response, as each
    // answer comes. Reading the body and its names takes a while for a large bulk, so it is
    // done on the front's worker thread with the connection parked.
    static MHD_Result bulk(HttpFront& front, MHD_Connection* connection,
                           HttpFront::Request& request) {
        if (request.bodyTooLarge) {
            return replyError(front, connection, request, MHD_HTTP_CONTENT_TOO_LARGE,
                              "the body is over 1 MiB");
        }
        if (request.bodyRefused) {
            return refuseForBodyMemory(front, connection, request);
        }
        request.parked = true;
        front.m_deadlines.hold(connection);
        MHD_suspend_connection(connection);
        auto work = std::make_shared<BulkWork>();
        work->type = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE).value_or("");
        work->client = request.client;
        work->setup = &front.m_bulkSetup;
        work->connection = connection;
        work->fd = connectionFd(connection);
        work->begun = request.begun;
        work->resume = [&front, connection] { front.m_loop.resume(connection); };
        work->requestBody = &request.body;
        work->dropBody = [&request] { request.dropBody(); };
        work->refusal = &request.refusal;
        work->published = &request.stream;
        front.m_worker.post(work->client, [&front, &request, connection, work] {
            if (!stepBulk(*work)) {
                return true;  // another turn
            }
            work->release();
            platform::releaseFreeMemory();  // the body and its names are gone
            request.answered.store(true);
            front.m_loop.resume(connection);
            return false;
        });
        return MHD_YES;
    }

    // Back on the server's thread: the refusal, or the stream's response.
    static MHD_Result startStream(HttpFront& front, MHD_Connection* connection,
                                  HttpFront::Request& request) {
        if (request.refusal.status != 0) {
            const bool limited = request.refusal.status == MHD_HTTP_TOO_MANY_REQUESTS;
            return replyError(front, connection, request, request.refusal.status,
                              request.refusal.error,
                              {.retryAfter = limited ? kUnknownRetryAfter : std::chrono::seconds{},
                               .corsOrigin = {}});
        }
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, kStreamBlock, &FrontCallbacks::readStream,
            new StreamRead{&front, request.stream}, &FrontCallbacks::freeStream);
        if (!response) {
            return MHD_NO;
        }
        addHeaders(response, MHD_HTTP_OK, kNdjson, {.corsOrigin = request.corsOrigin});
        front.m_deadlines.arm(connection);
        front.m_deadlines.keepAlive(connection, request.stream);
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        if (queued == MHD_YES) {
            front.m_loop.watchStream(request.stream);
        }
        return queued;
    }

    // What libmicrohttpd holds of a bulk stream while it sends it.
    struct StreamRead {
        HttpFront* front;
        std::shared_ptr<BulkStream> stream;
    };

    // Hands libmicrohttpd the lines that are ready; with none ready, suspends the connection
    // until the next one comes.
    static ssize_t readStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
        HttpFront& front = *static_cast<StreamRead*>(cls)->front;
        BulkStream& stream = *static_cast<StreamRead*>(cls)->stream;
        std::lock_guard lock(stream.mutex);
        if (stream.gone) {
            return MHD_CONTENT_READER_END_WITH_ERROR;  // nobody reads: close at once
        }
        std::size_t given = 0;
        while (given < max && !stream.lines.empty()) {
            const std::string& line = stream.lines.front();
            const std::size_t take = std::min(max - given, line.size() - stream.offset);
            std::memcpy(buffer + given, line.data() + stream.offset, take);
            given += take;
            stream.offset += take;
            if (stream.offset == line.size()) {
                stream.lines.pop_front();
                stream.offset = 0;
            }
        }
        if (given > 0) {
            stream.lastWritten = Clock::now();
            front.m_deadlines.arm(stream.connection);  // progress: the stream is alive
            return static_cast<ssize_t>(given);
        }
        if (stream.outstanding == 0 || stream.closed) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        stream.suspended = true;
        front.m_deadlines.hold(stream.connection);  // the engine bounds this wait
        MHD_suspend_connection(stream.connection);
        return 0;
    }

    static void freeStream(void* cls) { delete static_cast<StreamRead*>(cls); }
};

HttpFront::HttpFront(CheckServices services, FrontLimits limits)
    : m_services(services), m_limits(limits) {}

HttpFront::~HttpFront() {
    m_worker.stop();
    if (m_acceptor) {
        m_acceptor->stop();  // adds no more connections to the daemon
    }
    m_loop.stop();
    m_acceptor.reset();  // before the loop it watched with goes
    if (m_services.sharedReader) {
        m_services.sharedReader->stop();
    }
    if (m_daemon) {
        m_loop.runPosted();  // connections handed over last: the daemon closes them as it stops
        MHD_stop_daemon(m_daemon);
    }
    platform::closeSocket(m_listenFd);
}

bool HttpFront::start(int listenFd, std::string* error) {
    m_listenFd = listenFd;
    // With trusted proxies the acceptor takes the connections (reading their PROXY headers)
    // and adds them to the daemon, which then has no listening socket of its own.
    const bool ownAcceptor = !m_limits.trustedProxies.empty();
    // No thread of libmicrohttpd's own: serve() runs it from an epoll loop of ours.
    const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
                           (ownAcceptor ? MHD_USE_NO_LISTEN_SOCKET : 0);
    const MHD_OptionItem listening[] = {
        {ownAcceptor ? MHD_OPTION_END : MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    const auto connectionEvents = &FrontCallbacks::connectionEvent;
    const unsigned accepted = m_limits.connections + kRefusalRoom;
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &FrontCallbacks::handle, this,   //
                                MHD_OPTION_ARRAY, listening,                                 //
                                MHD_OPTION_URI_LOG_CALLBACK, &FrontCallbacks::begin, this,   //
                                MHD_OPTION_NOTIFY_COMPLETED, &FrontCallbacks::end, this,     //
                                MHD_OPTION_NOTIFY_CONNECTION, connectionEvents, this,        //
                                MHD_OPTION_CONNECTION_LIMIT, accepted,                       //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_limits.perClient,      //
                                MHD_OPTION_CONNECTION_TIMEOUT, m_limits.idleTimeoutSeconds,  //
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.requestMemory,  //
                                MHD_OPTION_END);
    if (!m_daemon) {
        *error = "the HTTP server could not start";
        return false;
    }
    m_listenFd = -1;  // the daemon (or the acceptor) closes it when it stops
    m_loop.every(Deadlines::kTick, [this](Clock::time_point now) { m_deadlines.tick(now); });
    if (ownAcceptor) {
        m_acceptor =
            std::make_unique<Acceptor>(m_loop, m_limits.trustedProxies,
                                       [this](const Acceptor::Connection& c) { addConnection(c); });
        if (!m_acceptor->start(listenFd, error)) {
            return false;
        }
    }
    if (!m_loop.start(m_daemon, error)) {
        return false;
    }
    m_worker.start();
    return true;
}

std::size_t HttpFront::bodyShare() const {
    return std::max(m_limits.bodyMemory / kBodySharesPerAddress, 2 * kMaxBulkBody);
}

bool HttpFront::holdBody(const std::string& client, std::size_t bytes) {
    std::lock_guard lock(m_bodyMutex);
    std::size_t& mine = m_bodyByClient[client];
    const bool fits = bytes <= m_limits.bodyMemory - std::min(m_bodyHeld, m_limits.bodyMemory) &&
                      bytes <= bodyShare() - std::min(mine, bodyShare());
    if (fits) {
        m_bodyHeld += bytes;
        mine += bytes;
    } else if (mine == 0) {
        m_bodyByClient.erase(client);
    }
    return fits;
}

void HttpFront::releaseBody(const std::string& client, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    std::lock_guard lock(m_bodyMutex);
    m_bodyHeld -= std::min(bytes, m_bodyHeld);
    const auto found = m_bodyByClient.find(client);
    if (found != m_bodyByClient.end()) {
        found->second -= std::min(bytes, found->second);
        if (found->second == 0) {
            m_bodyByClient.erase(found);
        }
    }
}

void HttpFront::addConnection(const Acceptor::Connection& connection) {
    // On the loop's thread, which alone drives the daemon. The daemon counts the connection
    // against the limit of the address given here, and closes it when it cannot take it.
    m_deadlines.nameByHeader(connection.fd, connection.fromHeader);
    MHD_add_connection(m_daemon, connection.fd, connection.client, connection.clientLength);
}

void HttpFront::stopAccepting() {
    if (m_acceptor) {
        m_acceptor->stop();
        return;
    }
    if (!m_daemon || !m_loop.running()) {
        return;
    }
    std::promise<void> stopped;
    m_loop.runOnLoop([this, &stopped] {
        platform::closeSocket(MHD_quiesce_daemon(m_daemon));  // ours to close from now on
        stopped.set_value();
    });
    stopped.get_future().wait();
}

bool HttpFront::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_active == 0; });
}

void HttpFront::requestBegun() {
    std::lock_guard lock(m_mutex);
    ++m_active;
}

void HttpFront::requestEnded() {
    std::lock_guard lock(m_mutex);
    if (--m_active == 0) {
        m_idle.notify_all();
    }
}

}  // namespace domainreg::service
