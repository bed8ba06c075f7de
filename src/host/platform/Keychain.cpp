/*
 * Looks up, stores and clears account secrets through libsecret's blocking calls. Get, set and
 * delete pass the GUID through usable first, so a malformed one or a missing session bus ends the
 * call before libsecret is entered. All three use the same schema, service and account attributes,
 * so a later lookup or delete finds what was stored. Errors are freed and reduced to false.
 */
#include "Keychain.h"

#include "AccountNames.h"

#include <cstdlib>
#include <libsecret/secret.h>
#include <sys/stat.h>

namespace {

const SecretSchema *schema()
{
    // Entries match on their attributes alone, not on the schema name; the nullptr row ends the
    // attribute list.
    static const SecretSchema s = {
        "org.vorrel.Vorrel.Password",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

bool usable(const std::string &guid)
{
    return isValidGuid(guid) && hasSessionBus();
}

} // namespace

bool hasSessionBus()
{
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    // A non-empty address is taken at its word, without connecting; an empty one counts as unset
    // and falls through to the socket check.
    if (address != nullptr && address[0] != '\0')
        return true;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return false;
    struct stat st;
    std::string socketPath = std::string(runtime) + "/bus";
    return stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool getKeychainPassword(const std::string &guid, std::string &password)
{
    if (!usable(guid))
        return false;
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            kKeychainService, "account", guid.c_str(), nullptr);
    if (error != nullptr)
        g_error_free(error);
    if (value == nullptr)
        return false;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    // The limit is inclusive: 512 bytes are accepted, 513 are refused and leave password as it
    // was.
    bool ok = bytes != nullptr && length <= kMaxKeychainPasswordBytes;
    // The bytes belong to value, so they are copied before the unref; the explicit length keeps
    // any zero bytes inside the secret.
    if (ok)
        password.assign(bytes, length);
    secret_value_unref(value);
    return ok;
}

bool setKeychainPassword(const std::string &guid, const std::string &password)
{
    if (!usable(guid))
        return false;
    SecretValue *value = secret_value_new(password.data(), gssize(password.size()), "application/octet-stream");
    GError *error = nullptr;
    std::string label = std::string(kKeychainService) + " " + guid;
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", kKeychainService, "account",
                                                        guid.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr)
        g_error_free(error);
    return stored;
}

bool deleteKeychainPassword(const std::string &guid)
{
    if (!usable(guid))
        return false;
    GError *error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", kKeychainService,
                                                  "account", guid.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return removed;
}
