#include "accounts/credentialed_session.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace nimbrel {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl opens its sockets without close-on-exec; a child started meanwhile by another thread
// would inherit the connection.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Transfer {
    std::string* body;
    std::size_t cap;
    bool overCap = false;
    bool keep = true;
    std::stop_token stop;
    CURL* curl = nullptr;
    // Set when the transfer was ended on purpose after the final reply's headers.
    bool endedAfterHeaders = false;
};

// Without a body to read, the transfer ends at the blank line after the final (non-1xx) reply's
// headers, before a single body byte is waited for.
size_t watchHeaders(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::size_t n = size * count;
    if (transfer->keep) return n;
    std::string_view line(data, n);
    if (line != "\r\n" && line != "\n") return n;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    transfer->endedAfterHeaders = true;
    return 0;  // ends the transfer with a write error, which send() takes for success
}

size_t collectBody(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::size_t n = size * count;
    if (!transfer->keep) return n;
    if (transfer->body->size() + n > transfer->cap) {
        transfer->overCap = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body->append(data, n);
    return n;
}

int checkStop(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(userdata)->stop.stop_requested() ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw TransportError(CURLE_OUT_OF_MEMORY, "out of memory");
        list = next;
    }
};

}  // namespace

std::string controlCharacterMessage(std::string_view credential) {
    return "The " + std::string(credential) +
           " contains a line break or another control character.";
}

CredentialedSession::CredentialedSession(SessionOptions options)
    : options_(std::move(options)), curl_(nullptr) {
    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) throw TransportError(CURLE_FAILED_INIT, "cannot start an HTTP session");
    curl_ = curl;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.caBundle) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caBundle->c_str());
    // The signed path goes out exactly as signed.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watchHeaders);
    // A proxy's "200 Connection established" never reaches watchHeaders as the reply's own.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStop);
    // No cookie engine, no .netrc, no HSTS or alt-svc files: nothing is read or kept.
    curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
}

CredentialedSession::~CredentialedSession() {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse CredentialedSession::send(const HttpRequest& request, std::stop_token stop) {
    if (stop.stop_requested()) throw TransportError(CURLE_ABORTED_BY_CALLBACK, "cancelled", true);
    CURL* curl = static_cast<CURL*>(curl_);
    HttpResponse response;
    Transfer transfer{
        &response.body, options_.maxResponseBytes, false, request.readBody, stop, curl};

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // A line break here would end the header early and start one of the value's choosing.
        if (containsControlCharacter(name) || containsControlCharacter(value))
            throw TransportError(CURLE_BAD_FUNCTION_ARGUMENT,
                                 "a request header holds a line break or another control "
                                 "character; the request was not sent");
        headers.add(name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before a larger body.
    headers.add("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(request.timeout).count()));
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                         request.method == "POST" ? nullptr : request.method.c_str());
    }
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    CURLcode result = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (result == CURLE_WRITE_ERROR && transfer.endedAfterHeaders) result = CURLE_OK;
    if (result != CURLE_OK) {
        if (transfer.overCap)
            throw TransportError(result, "the reply is larger than " +
                                             std::to_string(options_.maxResponseBytes) + " bytes");
        if (result == CURLE_ABORTED_BY_CALLBACK) throw TransportError(result, "cancelled", true);
        throw TransportError(result, errorText[0] ? errorText : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = status > 0 ? static_cast<int>(status) : -1;
    return response;
}

}  // namespace nimbrel
