// The write-back of a search result to the result service, the last part of
// the policykit module. write_back_result posts it through send_request, an HTTP
// client of a fixed number of attempts over the module's `requests`. Each
// attempt has one deadline (REQUEST_TIMEOUT) that covers connecting, the
// headers and the whole body; it asks for the body without content coding
// and reads at most 1 MiB of it; it follows no redirect; and a reply that
// did not arrive whole, or redirects (core/http/http_reply.hpp decides), fails
// the attempt like any other error.

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http/http_reply.hpp"
#include "core/threads/alarm.hpp"
#include "vexmora/plimso/utils/policykit/policykit.hpp"

namespace plimso::policykit {

namespace {

namespace http = core::http;
namespace threads = core::threads;

using ph::item, ph::saturated_count, ph::set_attr, ph::steal, ph::truth, ph::equals;

// Seconds each attempt of send_request may take in all, from connecting to
// the last byte of the reply (the module attribute REQUEST_TIMEOUT).
constexpr double kRequestTimeout = 30.0;

// The most bytes of a reply that send_request reads (1 MiB): the result
// service answers with a small JSON document, and a longer reply fails the
// attempt instead of filling the memory. The body is asked for without
// content coding, so these are the bytes the reply decodes to as well.
constexpr Py_ssize_t kReplyLimit = 1 << 20;

// An audit event of our own, raised once to see that the hook below hears it.
constexpr const char* kProbeEvent = "vexmora.plimso.policykit.deadline";
bool probe_heard = false;  // under the GIL

// One attempt of send_request: the sockets it connects, and whether its
// deadline has passed. Used under the GIL only.
struct AttemptWatch {
    py::list sockets;
    bool expired = false;
};

// The attempt running on this thread, if any.
thread_local AttemptWatch* current_attempt = nullptr;

// An audit hook: the interpreter raises the event socket.connect, naming the
// socket, on the thread that connects it, before it connects. The current
// attempt's sockets are noted; once its deadline has passed, a further
// connect fails at once.
int note_connect(const char* event, PyObject* args, void*) {
    if (!probe_heard) probe_heard = std::strcmp(event, kProbeEvent) == 0;
    AttemptWatch* attempt = current_attempt;
    if (attempt == nullptr || std::strcmp(event, "socket.connect") != 0) return 0;
    if (attempt->expired) {
        PyErr_SetString(PyExc_TimeoutError, "the attempt's deadline has passed");
        return -1;
    }
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    return PyList_Append(attempt->sockets.ptr(), PyTuple_GET_ITEM(args, 0));
}

// Installs the hook once in the process and sees that it is live: the
// interpreter drops a new hook without a word when another hook refuses
// sys.addaudithook with a RuntimeError, and without it no deadline would end
// a reply that trickles in. Raises RuntimeError then, before anything is sent.
void install_hook() {
    if (probe_heard) return;
    if (PySys_AddAuditHook(note_connect, nullptr) != 0) throw py::error_already_set();
    const bool refused = PySys_Audit(kProbeEvent, nullptr) != 0;
    if (refused && probe_heard) PyErr_Clear();  // another hook refuses the probe; ours heard it
    if (refused && !probe_heard) throw py::error_already_set();
    if (!probe_heard) {
        ph::raise(PyExc_RuntimeError, "cannot keep the deadline of REQUEST_TIMEOUT: another audit hook refused "
                                      "this module's audit hook (sys.addaudithook)");
    }
}

// Shuts the attempt's sockets down, which ends any connect, send or read still
// waiting on them. A socket whose connect has not started yet ignores it:
// returns whether there is such a socket, to be tried again shortly.
bool shut_down_sockets(AttemptWatch& watch) {
    py::list pending;
    for (py::handle socket : watch.sockets) {
        try {
            socket.attr("shutdown")(static_cast<int>(SHUT_RDWR));
        } catch (py::error_already_set& e) {
            // Not connected yet (tried again), or closed meanwhile: nothing waits on it.
            if (equals(py::getattr(e.value(), "errno", py::none()), py::int_(ENOTCONN))) pending.append(socket);
        }
    }
    watch.sockets = pending;
    return PyList_GET_SIZE(pending.ptr()) > 0;
}

// One deadline for one attempt, `seconds` from now (None: none). requests'
// own timeout bounds each wait for the network alone, so that a reply that
// trickles in would never end by it; at the deadline an alarm shuts the
// attempt's sockets down instead, which ends any connect or read still
// waiting, whether for the headers or the body.
class AttemptDeadline {
public:
    explicit AttemptDeadline(py::handle seconds) {
        if (!seconds.is_none()) {
            install_hook();
            alarm_.emplace(py::float_(py::reinterpret_borrow<py::object>(seconds)), [this] {
                py::gil_scoped_acquire gil;
                watch_.expired = true;
                try {
                    return shut_down_sockets(watch_);
                } catch (...) {
                    return false;  // no memory for the list: the sockets were tried once
                }
            });
        }
        previous_ = std::exchange(current_attempt, &watch_);
    }

    AttemptDeadline(const AttemptDeadline&) = delete;
    AttemptDeadline& operator=(const AttemptDeadline&) = delete;

    ~AttemptDeadline() {
        current_attempt = previous_;
        py::gil_scoped_release released;  // the alarm's action may be waiting for it
        alarm_.reset();
    }

    bool expired() const { return watch_.expired; }

private:
    AttemptWatch watch_;
    std::optional<threads::Alarm> alarm_;
    AttemptWatch* previous_ = nullptr;
};

// A header's text (its value kept alive by the caller), or none.
std::optional<std::string_view> header_text(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return ph::utf8_or_raise(value);
}

// requests' response hook, run once a reply's head has arrived and before
// anything of its body is read: a redirect fails the attempt here, its body
// unread and its connection closed. requests reads and decodes a redirect's
// body whole, without limit, to prepare the next request even when it is not
// to follow it; and following it would send the document to the host that
// the redirect names.
void refuse_redirect(py::handle reply, const py::kwargs&) {
    py::object location = reply.attr("headers").attr("get")("Location");
    core::Status status = http::check_status(py::int_(reply.attr("status_code")), header_text(location));
    if (status.ok()) return;
    reply.attr("close")();
    ph::raise(PyExc_OSError, status.message());
}

// Reads the body of a streamed reply whole and as sent, at most kReplyLimit
// bytes, and leaves it where requests keeps a body it read itself
// (Response._content), so that content, text and json() work as on any reply.
// A reply that did not arrive whole and uncoded raises OSError.
void read_reply(py::handle reply, const AttemptDeadline& deadline) {
    py::object raw = reply.attr("raw");
    py::list chunks;
    Py_ssize_t total = 0;
    for (py::handle chunk : raw.attr("stream")(64 * 1024, py::arg("decode_content") = false)) {
        total += PyObject_Length(chunk.ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        if (total > kReplyLimit) {
            ph::raise(PyExc_OSError, "reply larger than " + std::to_string(kReplyLimit) + " bytes");
        }
        chunks.append(chunk);
    }
    py::object headers = reply.attr("headers");
    py::object coding = headers.attr("get")("Content-Encoding"), length = headers.attr("get")("Content-Length"),
               location = headers.attr("get")("Location");
    http::ReplySeen seen;
    seen.status = py::int_(reply.attr("status_code"));
    seen.content_encoding = header_text(coding);
    seen.content_length = header_text(length);
    seen.location = header_text(location);
    seen.chunked = truth(raw.attr("chunked"));
    seen.received = static_cast<std::uint64_t>(total);
    seen.deadline_passed = deadline.expired();
    if (core::Status whole = http::check_reply(seen); !whole.ok()) ph::raise(PyExc_OSError, whole.message());
    set_attr(reply, "_content", py::bytes().attr("join")(chunks));
}

// A POST and its whole reply within one deadline, following no redirect.
// read_reply refuses a redirect too, should the hook not have run.
py::object post(py::handle requests, py::handle url, py::handle data, py::handle json) {
    py::object timeout = globals.get("REQUEST_TIMEOUT");
    AttemptDeadline deadline(timeout);
    try {
        py::object reply = requests.attr("post")(url, py::arg("data") = data, py::arg("json") = json,
                                                 py::arg("headers") = py::dict(py::arg("Accept-Encoding") = "identity"),
                                                 py::arg("timeout") = timeout, py::arg("stream") = true,
                                                 py::arg("allow_redirects") = false,
                                                 py::arg("hooks") = py::dict(py::arg("response") =
                                                                                 py::cpp_function(refuse_redirect)));
        read_reply(reply, deadline);
        return reply;
    } catch (py::error_already_set& e) {
        // The deadline's shutdown surfaces as a lost connection or a short body: say what happened.
        if (!deadline.expired() || !e.matches(PyExc_Exception)) throw;
        ph::raise(PyExc_TimeoutError, py::str("no complete reply within {} s").format(timeout));
    }
}

py::object send_request(py::object url, py::object data, py::object json, py::object retry_times,
                        py::object check_json) {
    const std::int64_t attempts = saturated_count(ph::index(retry_times));
    for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
        py::object requests = globals.get("requests");
        py::object reply;
        try {
            reply = post(requests, url, data, json);
            reply.attr("raise_for_status")();
            if (truth(check_json)) reply.attr("json")();
            return reply;
        } catch (py::error_already_set& e) {
            // An interrupt or an exit request ends the call.
            if (!e.matches(PyExc_Exception)) throw;
            py::object error = e.value();
            if (e.matches(PyExc_ValueError)) {
                ph::print(ph::percent("send request to url[%s] response not json. exception[%s]",
                                      py::make_tuple(url, error)));
            } else if (e.matches(requests.attr("HTTPError"))) {
                py::object source = reply ? reply : py::object(py::getattr(error, "response", py::none()));
                py::object body = source.is_none() ? py::object(py::none()) : py::object(source.attr("content"));
                ph::print(ph::percent("%s, response body: %s", py::make_tuple(error, body)));
            } else {
                ph::print(ph::percent("send request to url[%s] failed with exception[%s]", py::make_tuple(url, error)));
            }
        }
    }
    return py::none();
}

// Ends the process with status 1 through the interpreter's exit request, so
// that the callers' clean-up runs.
[[noreturn]] void exit_with_failure() { ph::raise(PyExc_SystemExit, py::int_(1)); }

void write_back_result(py::object aug_res, py::object conf) {
    py::dict request_body;
    request_body["result"] = aug_res;
    request_body["op_id"] = steal(PyNumber_Long(item(conf, py::str("task_id")).ptr()));
    globals.log("info", ph::percent("request_body %s", py::make_tuple(request_body)));
    py::str url = ph::percent("http://%s%s", py::make_tuple(item(conf, py::str("TOLLEK_SERVER_ADD")),
                                                        item(conf, py::str("TOLLEK_WriteResult"))));
    globals.log("info", ph::percent("TOLLEK_SERVER_ADD url %s", py::make_tuple(url)));
    py::object response = globals.get("send_request")(url, py::arg("json") = request_body);
    globals.log("info", py::str("response:{}").format(response));
    if (response.is_none()) {
        globals.log("error", py::str("send request with no response"));
        exit_with_failure();
    }
    py::object decoded = response.attr("json")();
    globals.log("info", py::str("response.json():{}").format(decoded));
    if (equals(decoded.attr("get")("ret_code"), "RET_OK")) {
        globals.log("info", py::str("send request sucess"));
        return;
    }
    globals.log("error", ph::percent("send request with response[%s]", py::make_tuple(decoded)));
    exit_with_failure();
}

}  // namespace

void register_write_back(py::module_& m) {
    // `import requests`, kept as a module attribute so that callers can replace it.
    set_attr(m, "requests", py::module_::import("requests"));
    set_attr(m, "REQUEST_TIMEOUT", py::float_(kRequestTimeout));
    m.def("write_back_result", &write_back_result, py::arg("aug_res"), py::arg("conf"),
          "Post the search result to the result service named by conf; exit with status 1 unless it "
          "answers RET_OK.");
    m.def("send_request", &send_request, py::arg("url"), py::arg("data") = py::none(),
          py::arg("json") = py::none(), py::arg("retry_times") = 3, py::arg("check_json") = true,
          "POST to url up to retry_times times, each attempt within REQUEST_TIMEOUT seconds in all, "
          "following no redirect (a 3xx reply fails the attempt) and reading at most 1 MiB of reply, asked "
          "for without content coding; return the first reply that arrives whole and passes, or None.");
}

}  // namespace plimso::policykit
