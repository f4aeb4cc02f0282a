// The HTTP module: libcurl behind NetModule.

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "modules/net/net_module.hpp"

namespace nimbrel {

namespace {

static_assert(curlCode::ok == CURLE_OK && curlCode::failedInit == CURLE_FAILED_INIT &&
              curlCode::outOfMemory == CURLE_OUT_OF_MEMORY &&
              curlCode::abortedByCallback == CURLE_ABORTED_BY_CALLBACK &&
              curlCode::badFunctionArgument == CURLE_BAD_FUNCTION_ARGUMENT);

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
    std::size_t errorBodyBytes = 0;
    // Set when the transfer was ended on purpose after the final reply's headers, or after the
    // part of an error reply's body that was wanted.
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
    if (transfer->errorBodyBytes > 0 && status > 299) {
        // The start of the body is read after all, and nothing beyond it.
        transfer->keep = true;
        transfer->cap = transfer->errorBodyBytes;
        return n;
    }
    transfer->endedAfterHeaders = true;
    return 0;  // ends the transfer with a write error, which send() takes for success
}

size_t collectBody(char* data, size_t size, size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::size_t n = size * count;
    if (!transfer->keep) return n;
    if (transfer->body->size() + n > transfer->cap) {
        if (transfer->errorBodyBytes > 0) {
            transfer->body->append(data, transfer->cap - transfer->body->size());
            transfer->endedAfterHeaders = true;
            return 0;
        }
        transfer->overCap = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body->append(data, n);
    return n;
}

// Ends a transfer whose stop token (the progress data) has been asked to stop.
int stopRequested(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(clientp)->stop_requested() ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

class CurlConnection final : public HttpConnection {
public:
    CurlConnection(CURL* curl, const std::optional<std::string>& caBundle, std::size_t cap)
        : curl_(curl), cap_(cap) {
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (caBundle) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle->c_str());
        // The signed path goes out exactly as signed.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, watchHeaders);
        // A proxy's "200 Connection established" never reaches watchHeaders as the reply's own.
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stopRequested);
        // No cookie engine, no .netrc, no HSTS or alt-svc files: nothing is read or kept.
        curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    }
    ~CurlConnection() override { curl_easy_cleanup(curl_); }
    CurlConnection(const CurlConnection&) = delete;
    CurlConnection& operator=(const CurlConnection&) = delete;

    HttpOutcome send(const HttpTransfer& request, std::stop_token stop) override {
        HttpOutcome outcome;
        Transfer transfer{&outcome.body,
                          cap_,
                          false,
                          request.readBody,
                          stop,
                          curl_,
                          request.readBody ? 0 : request.errorBodyBytes};
        HeaderList headers;
        for (const auto& line : request.headerLines) {
            if (!headers.add(line)) {
                outcome.code = CURLE_OUT_OF_MEMORY;
                outcome.message = "out of memory";
                return outcome;
            }
        }
        CURL* curl = curl_;
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer.stop);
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
            outcome.code = result;
            outcome.overCap = transfer.overCap;
            outcome.message = errorText[0] ? errorText : curl_easy_strerror(result);
            return outcome;
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        outcome.status = status > 0 ? static_cast<int>(status) : -1;
        return outcome;
    }

private:
    CURL* curl_;
    std::size_t cap_;
};

class CurlNetModule final : public NetModule {
public:
    std::unique_ptr<HttpConnection> connect(const std::optional<std::string>& caBundle,
                                            std::size_t maxResponseBytes) override {
        initCurlOnce();
        CURL* curl = curl_easy_init();
        if (!curl) return nullptr;
        return std::make_unique<CurlConnection>(curl, caBundle, maxResponseBytes);
    }
};

}  // namespace

}  // namespace nimbrel

extern "C" __attribute__((visibility("default"))) void* nimbrel_module(const char* interface,
                                                                       const nimbrel::ModuleHost*) {
    if (std::strcmp(interface, nimbrel::kNetModuleInterface) != 0) return nullptr;
    // Never destroyed: connections may be in use until the process ends.
    static auto* module = new nimbrel::CurlNetModule();
    return static_cast<nimbrel::NetModule*>(module);
}
