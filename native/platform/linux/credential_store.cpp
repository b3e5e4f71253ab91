/*
 * Keeps one binary secret per service and user pair in the Secret Service through libsecret's
 * synchronous calls, found by a two-attribute schema, and also builds an in-memory store over
 * shared state. system_credential_store copies the names once into three closures (read, write,
 * remove), each calling the matching helper below. read_secret and remove_secret follow a
 * NULL-without-error answer with item_exists_locked, so an item in a locked collection comes back
 * as a failure rather than as "no secret". memory_credential_store runs the same three operations
 * on a mutex-guarded MemoryCredentialState whose flags make each one fail on demand.
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <string>

namespace quorvel {

namespace {

// Items carry the service and user as attributes, like the other Secret Service clients do.
const SecretSchema *credential_schema() {
    // Built once on first call by an immediately invoked lambda; a function-local static is
    // initialised once even under concurrent first calls, and the pointer stays valid for the
    // program's life.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.quorvel.desktop.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // A null name ends the attribute list; later entries stay zeroed from the
        // value-initialised struct.
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Owned copies, so closures that capture them outlive the string_views given to
// system_credential_store.
struct Names {
    std::string service;
    std::string user;
};

// A lookup answers NULL without an error both for "no item" and for an item in a locked
// collection; a search that does not unlock tells the two apart.
bool item_exists_locked(const Names &names) {
    GError *error = nullptr;
    // SECRET_SEARCH_ALL without SECRET_SEARCH_UNLOCK lists locked and unlocked items alike without
    // prompting; the trailing nullptr ends the attribute varargs.
    GList *items = secret_password_search_sync(credential_schema(), SECRET_SEARCH_ALL, nullptr,
                                               &error, "service", names.service.c_str(), "username",
                                               names.user.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return true; // cannot tell: not "no entry"
    }
    // Any match counts, however many; the list and each element's object are released together
    // below.
    bool any = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return any;
}

// Yields the bytes, an empty optional when no item matches, or a failure on a service error or an
// item that exists but could not be read.
std::expected<std::optional<std::vector<std::uint8_t>>, CredentialStoreFailure>
read_secret(const Names &names) {
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(
        credential_schema(), nullptr, &error, "service", names.service.c_str(), "username",
        names.user.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        // A value that came with an error is still released.
        if (value != nullptr) {
            secret_value_unref(value);
        }
        return std::unexpected(CredentialStoreFailure{});
    }
    if (value == nullptr) {
        // NULL with no error is ambiguous; a found item here is a locked one, so the caller gets a
        // failure instead of "no secret".
        if (item_exists_locked(names)) {
            return std::unexpected(CredentialStoreFailure{});
        }
        return std::optional<std::vector<std::uint8_t>>{};
    }
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    // Copies exactly length bytes rather than stopping at a NUL, so binary secrets stay intact;
    // length 0 gives an empty vector that still counts as a present secret.
    std::vector<std::uint8_t> secret(reinterpret_cast<const std::uint8_t *>(bytes),
                                     reinterpret_cast<const std::uint8_t *>(bytes) + length);
    secret_value_unref(value);
    return std::optional<std::vector<std::uint8_t>>{std::move(secret)};
}

std::expected<void, CredentialStoreFailure> write_secret(const Names &names,
                                                         const std::vector<std::uint8_t> &bytes) {
    SecretValue *value =
        secret_value_new(reinterpret_cast<const gchar *>(bytes.data()),
                         static_cast<gssize>(bytes.size()), "application/octet-stream");
    // Display label only, e.g. user "me" and service "sync" give "me.sync"; lookups go by the
    // attributes.
    std::string label = names.user + "." + names.service;
    GError *error = nullptr;
    gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
        "service", names.service.c_str(), "username", names.user.c_str(), nullptr);
    // Released before the result is checked, so both outcomes free it.
    secret_value_unref(value);
    if (error != nullptr) {
        g_error_free(error);
        return std::unexpected(CredentialStoreFailure{});
    }
    // FALSE without an error still counts as a failure.
    if (!stored) {
        return std::unexpected(CredentialStoreFailure{});
    }
    return {};
}

std::expected<void, CredentialStoreFailure> remove_secret(const Names &names) {
    GError *error = nullptr;
    // The boolean result is not read: FALSE also means nothing matched, which is success here.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service",
                               names.service.c_str(), "username", names.user.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return std::unexpected(CredentialStoreFailure{});
    }
    // FALSE without an error: nothing was there, which is success. An item that stayed
    // because its collection is locked would still be found:
    if (item_exists_locked(names)) {
        return std::unexpected(CredentialStoreFailure{});
    }
    return {};
}

} // namespace

CredentialStore system_credential_store(std::string_view service, std::string_view user) {
    Names names{std::string(service), std::string(user)};
    return {[names] { return read_secret(names); },
            [names](const std::vector<std::uint8_t> &bytes) { return write_secret(names, bytes); },
            [names] { return remove_secret(names); }};
}

// All three closures share one state object, so a test can flip the fail flags or inspect the
// secret while the store is in use.
CredentialStore memory_credential_store(std::shared_ptr<MemoryCredentialState> state) {
    return {[state]()
                -> std::expected<std::optional<std::vector<std::uint8_t>>, CredentialStoreFailure> {
                std::lock_guard guard(state->lock);
                if (state->fail_read) {
                    return std::unexpected(CredentialStoreFailure{});
                }
                // Returns a copy; an empty optional reads as "no secret".
                return state->secret;
            },
            [state](const std::vector<std::uint8_t> &bytes)
                -> std::expected<void, CredentialStoreFailure> {
                std::lock_guard guard(state->lock);
                if (state->fail_write) {
                    return std::unexpected(CredentialStoreFailure{});
                }
                state->secret = bytes;
                return {};
            },
            [state]() -> std::expected<void, CredentialStoreFailure> {
                std::lock_guard guard(state->lock);
                if (state->fail_remove) {
                    return std::unexpected(CredentialStoreFailure{});
                }
                // Removing when nothing is stored still succeeds.
                state->secret.reset();
                return {};
            }};
}

} // namespace quorvel
