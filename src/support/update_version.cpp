#include "support/update_version.h"

#include <QRegularExpression>

namespace quillan::support {

VersionKey version_key(const QString& version) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^([0-9]{1,9})\.([0-9]{1,9})\.([0-9]{1,9})(?:[-.]?(alpha|beta|rc)(?:[.-]?([0-9]{1,9}))?)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = pattern.match(version.trimmed());
    if (!m.hasMatch()) return UNPARSABLE_VERSION;
    VersionKey key;
    key.major = m.captured(1).toLongLong();
    key.minor = m.captured(2).toLongLong();
    key.patch = m.captured(3).toLongLong();
    const QString tag = m.captured(4).toLower();
    if (tag == QLatin1String("alpha")) {
        key.tag_rank = -3;
    } else if (tag == QLatin1String("beta")) {
        key.tag_rank = -2;
    } else if (tag == QLatin1String("rc")) {
        key.tag_rank = -1;
    }
    key.tag_number = m.captured(5).toLongLong();  // 0 when absent
    return key;
}

}  // namespace quillan::support
