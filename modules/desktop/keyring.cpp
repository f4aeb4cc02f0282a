// The keyring part of the desktop module: items of the Secret Service through libsecret.

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/keychain_store.hpp"
#include "modules/desktop/desktop_parts.hpp"

namespace nimbrel::desktop {

namespace {

// One schema per service, named after it (libsecret stores the name as "xdg:schema"). Items are
// written with it; lookups ignore the name and match the "service" and "account" attributes
// alone, so an item made with another tool (`secret-tool store ... service S account A`, which
// uses a generic schema) is found too.
SecretSchema schemaFor(const std::string& service, SecretSchemaFlags flags) {
    SecretSchema schema{};
    schema.name = service.c_str();
    schema.flags = flags;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

GHashTable* attributesFor(const std::string& service, const std::string& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(account.c_str()));
    return attributes;
}

// A GCancellable that a timer cancels when the keyring has not answered within the limit. Every
// libsecret call of one store function takes it, so the whole function is bounded.
class KeyringDeadline {
public:
    KeyringDeadline() : cancellable_(g_cancellable_new()) {
        try {
            timer_ = std::jthread([this](std::stop_token stop) {
                std::unique_lock lock(mutex_);
                // Woken early only by the stop at the end of the call.
                wake_.wait_for(lock, stop, keychainCallLimit, [] { return false; });
                if (stop.stop_requested()) return;
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            });
        } catch (const std::system_error&) {
            // No thread to be had: the call is not made at all rather than made unbounded.
            log("keychain: could not start the keyring call's timer");
        }
    }
    ~KeyringDeadline() {
        if (timer_.joinable()) {
            timer_.request_stop();
            timer_.join();
        }
        g_object_unref(cancellable_);
    }
    // False when the timer could not be started; the caller then fails without asking.
    bool armed() const { return timer_.joinable(); }
    KeyringDeadline(const KeyringDeadline&) = delete;
    KeyringDeadline& operator=(const KeyringDeadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // The limit passed and the call was cancelled for it.
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool expired_ = false;
    std::jthread timer_;  // last: joined before the rest goes
};

// Only libsecret's own message: it names the failure, never an item's secret. A call given up
// on gets the one line that says so.
void logFailure(const char* what, GError* error, KeyringDeadline& deadline) {
    if (!error) return;
    if (deadline.expired() && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        log("keyring: the keyring did not answer within 5 s");
    } else {
        log(std::string("keyring: ") + what + ": " +
            (error->message ? error->message : "unknown error"));
    }
    g_error_free(error);
}

}  // namespace

bool keyringItemExists(const std::string& service, const std::string& account) {
    const SecretSchema schema = schemaFor(service, SECRET_SCHEMA_DONT_MATCH_NAME);
    KeyringDeadline deadline;
    if (!deadline.armed()) return false;
    GHashTable* attributes = attributesFor(service, account);
    GError* error = nullptr;
    // A search reads no secret and unlocks nothing.
    GList* items = secret_service_search_sync(nullptr, &schema, attributes, SECRET_SEARCH_NONE,
                                              deadline.cancellable(), &error);
    g_hash_table_unref(attributes);
    const bool found = items != nullptr;
    g_list_free_full(items, g_object_unref);
    logFailure("could not look up an item", error, deadline);
    return found;
}

std::optional<std::string> keyringRead(const std::string& service, const std::string& account) {
    const SecretSchema schema = schemaFor(service, SECRET_SCHEMA_DONT_MATCH_NAME);
    KeyringDeadline deadline;
    if (!deadline.armed()) return std::nullopt;
    GHashTable* attributes = attributesFor(service, account);
    GError* error = nullptr;
    // Offers to unlock a locked keyring, as a lookup would, but keeps hold of the item, so that a
    // keyring that stays locked can be told from a missing item.
    GList* items = secret_service_search_sync(
        nullptr, &schema, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &error);
    g_hash_table_unref(attributes);
    if (!items) {
        logFailure("could not read an item", error, deadline);
        return std::nullopt;
    }
    SecretItem* item = SECRET_ITEM(items->data);
    SecretValue* value = secret_item_get_secret(item);
    // No secret came with the item: its keyring is still locked. Loading it again names why.
    if (!value) {
        if (secret_item_load_secret_sync(item, deadline.cancellable(), &error)) {
            value = secret_item_get_secret(item);
        } else {
            logFailure("could not read an item", error, deadline);
        }
    }
    g_list_free_full(items, g_object_unref);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> secret;
    if (length == 0) {
        secret = std::string();
    } else if (bytes) {
        secret = std::string(bytes, length);
    }
    secret_value_unref(value);
    return secret;
}

bool keyringWrite(const std::string& service, const std::string& account,
                  const std::string& value) {
    KeyringDeadline deadline;
    if (!deadline.armed()) return false;
    // Exact bytes (a secret may hold any text, NUL included), typed as text.
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;

    // Update: every item a read could return, whatever schema it was made with, gets the new
    // secret, so that no older copy is read afterwards.
    const SecretSchema anySchema = schemaFor(service, SECRET_SCHEMA_DONT_MATCH_NAME);
    GHashTable* attributes = attributesFor(service, account);
    GList* items = secret_service_search_sync(
        nullptr, &anySchema, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
        deadline.cancellable(), &error);
    gboolean stored = FALSE;
    if (items) {
        stored = TRUE;
        for (GList* it = items; it && stored; it = it->next) {
            stored = secret_item_set_secret_sync(SECRET_ITEM(it->data), secret,
                                                 deadline.cancellable(), &error);
        }
        g_list_free_full(items, g_object_unref);
    } else if (!error) {
        // Add: a new item carries the application's own schema.
        const SecretSchema schema = schemaFor(service, SECRET_SCHEMA_NONE);
        const std::string label = keychainItemLabel(service, account);
        stored = secret_password_storev_binary_sync(&schema, attributes, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, deadline.cancellable(),
                                                    &error);
    }
    g_hash_table_unref(attributes);
    secret_value_unref(secret);
    logFailure("could not save an item", error, deadline);
    return stored;
}

}  // namespace nimbrel::desktop
