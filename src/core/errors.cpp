/*
 * Sorts a caught exception by its class, with dynamic_cast, into a kind and a message, which
 * error_text joins.
 */
#include "core/errors.h"

#include <new>
#include <typeinfo>

namespace quillan {

QString error_kind(const std::exception& e) {
    // kind() is virtual, so a ReadTimeout caught as std::exception still gives "ReadTimeout".
    if (auto* err = dynamic_cast<const Error*>(&e)) {
        return err->kind();
    }
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
        return QStringLiteral("MemoryError");
    }
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e)) {
        return QStringLiteral("ValueError");
    }
    return QStringLiteral("RuntimeError");
}

QString error_message(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) {
        return err->message();
    }
    return QString::fromUtf8(e.what());
}

QString error_text(const std::exception& e) {
    // Classes derived from these two would match as well; an HttpError saying "x" falls through to
    // "HttpError: x".
    if (dynamic_cast<const ValidationError*>(&e) || dynamic_cast<const RequestBusy*>(&e)) {
        return error_message(e);
    }
    return error_kind(e) + QStringLiteral(": ") + error_message(e);
}

bool is_disk_full(const std::exception& e) {
    return dynamic_cast<const DiskFullError*>(&e) != nullptr || dynamic_cast<const DatabaseFullError*>(&e) != nullptr;
}

}  // namespace quillan
