#pragma once
// The one error hierarchy of the program. kind() is the name shown in "{kind}: {message}".
#include <QString>
#include <stdexcept>

namespace quillan {

class Error : public std::runtime_error {
public:
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    [[nodiscard]] virtual QString kind() const { return QStringLiteral("Error"); }
    [[nodiscard]] const QString& message() const noexcept { return message_; }

private:
    QString message_;
};

#define QUILLAN_ERROR_KIND(Name, Base)                                                \
    class Name : public Base {                                                        \
    public:                                                                           \
        using Base::Base;                                                             \
        [[nodiscard]] QString kind() const override { return QStringLiteral(#Name); } \
    };

QUILLAN_ERROR_KIND(ValidationError, Error)
QUILLAN_ERROR_KIND(RequestBusy, Error)
QUILLAN_ERROR_KIND(DatabaseError, Error)
QUILLAN_ERROR_KIND(IntegrityError, DatabaseError)
// SQLite found no room on the disk for the database or its journal.
QUILLAN_ERROR_KIND(DatabaseFullError, DatabaseError)
QUILLAN_ERROR_KIND(HttpError, Error)
QUILLAN_ERROR_KIND(ConnectTimeout, HttpError)
QUILLAN_ERROR_KIND(ReadTimeout, HttpError)
QUILLAN_ERROR_KIND(ConnectionFailed, HttpError)
QUILLAN_ERROR_KIND(XmlError, Error)
QUILLAN_ERROR_KIND(ZipError, Error)
QUILLAN_ERROR_KIND(FileError, Error)
// The disk (or the user's quota) has no room left: callers stop a run at the first one.
QUILLAN_ERROR_KIND(DiskFullError, FileError)
QUILLAN_ERROR_KIND(CryptoError, Error)
QUILLAN_ERROR_KIND(ProtectionError, Error)

#undef QUILLAN_ERROR_KIND

// The text a user sees for an error: validation errors and RequestBusy unchanged, others "{kind}: {message}".
[[nodiscard]] QString error_text(const std::exception& e);
// "{kind}: {message}" for any exception (std ones report their type name as kind).
[[nodiscard]] QString error_kind(const std::exception& e);
[[nodiscard]] QString error_message(const std::exception& e);
// True when the disk ran out of room, for a file (DiskFullError) or for the database (DatabaseFullError).
[[nodiscard]] bool is_disk_full(const std::exception& e);

}  // namespace quillan
