// quillan-demo-setup FOLDER: writes what `./dev demo` needs into FOLDER (which it creates):
//   efirma/        a FIEL-like certificate and encrypted key for the demo RFC, issued by the test CA;
//   sat-data/      a few hundred CFDI issued and received by the demo RFC over the last twelve months, a good
//                  share of them in the current month, for the loopback SAT to pack; and sat-sim.json, the
//                  simulator's request life (first verification: still preparing; second: ready) and two
//                  documents of three months ago cancelled at the SAT.
// Prints "name=value" lines for the script: rfc, name, cer, key, passphrase (a test key's, not a secret).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "core/clock.h"
#include "support/cfdi_generator.h"
#include "support/test_efirma.h"

namespace {

const QString DEMO_RFC = QStringLiteral("EKU9003173C9");
const QString DEMO_NAME = QStringLiteral("ESCUELA KEMPER URGATE");
const QString DEMO_PASSPHRASE = QStringLiteral("12345678a");
constexpr int DOCUMENTS = 320;

void print(const char* name, const QString& value) { std::printf("%s=%s\n", name, value.toUtf8().constData()); }

bool write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The document's day: the first 40 % spread over the current month up to today, the rest over the eleven
// months before it.
QDate day_of(int index, const QDate& today) {
    const QDate first(today.year(), today.month(), 1);
    const int this_month = DOCUMENTS * 2 / 5;
    if (index < this_month) return first.addDays(index % first.daysTo(today.addDays(1)));
    const QDate start = first.addMonths(-11);
    const qint64 span = start.daysTo(first);
    return start.addDays((index - this_month) * span / (DOCUMENTS - this_month));
}

// The document with every date the generator gave it (issue, stamp, payment days) moved to `wanted`, or to
// a little before `now` when `wanted` is later.
QByteArray demo_dated(const quillan::test::GeneratedCfdi& g, const QDateTime& wanted, const QDateTime& now) {
    const QDateTime at = wanted < now ? wanted : now.addSecs(-60 * (1 + wanted.time().minute() % 30));
    const QByteArray stamp = at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toUtf8();
    QByteArray xml = g.xml;
    const auto quoted = [](const QByteArray& value) { return QByteArray(1, '"').append(value).append('"'); };
    xml.replace(quoted(g.fecha.toUtf8()), quoted(stamp));
    xml.replace(quoted(g.fecha.left(10).toUtf8()), quoted(stamp.left(10)));
    return xml;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 2) {
        std::fprintf(stderr, "uso: quillan-demo-setup CARPETA\n");
        return 2;
    }
    const QDir root(app.arguments().at(1));
    const QString data = root.absoluteFilePath(QStringLiteral("sat-data"));
    if (!QDir().mkpath(data)) {
        std::fprintf(stderr, "no se pudo crear %s\n", data.toUtf8().constData());
        return 1;
    }

    const quillan::test::TestEfirma efirma =
        quillan::test::make_test_efirma(root.absoluteFilePath(QStringLiteral("efirma")), DEMO_RFC, DEMO_PASSPHRASE);

    // Every document is dated before this moment: the SAT never holds an invoice stamped in the future, and a
    // demo that showed one would mislead whoever looks at the dates.
    const QDateTime now = quillan::Clock::now_local();
    const QDate today = now.date();
    quillan::test::CfdiGenerator generator(2026, DEMO_RFC);
    // Two documents of three months ago are cancelled at the SAT, one issued and one received: the SAT's metadata
    // lists both, and the received one's XML is never handed out ("Completitud" shows it apart).
    const QDate cancelled_month = QDate(today.year(), today.month(), 1).addMonths(-3);
    QJsonObject status;
    bool issued_cancelled = false;
    bool received_cancelled = false;
    for (int i = 0; i < DOCUMENTS; ++i) {
        quillan::test::GeneratedCfdi g = generator.next();
        const QDate day = day_of(i, today);
        g.xml = demo_dated(g, QDateTime(day, QTime(8 + i % 10, (i * 7) % 60)), now);
        if (day.year() == cancelled_month.year() && day.month() == cancelled_month.month()) {
            bool& done = g.rfc_emisor == DEMO_RFC ? issued_cancelled : received_cancelled;
            if (!done) status.insert(g.uuid, QJsonObject{{QStringLiteral("estado"), QStringLiteral("Cancelado")}});
            done = true;
        }
        if (!write(QDir(data).filePath(g.uuid + QStringLiteral(".xml")), g.xml)) {
            std::fprintf(stderr, "no se pudo escribir en %s\n", data.toUtf8().constData());
            return 1;
        }
    }
    const QJsonObject config{{QStringLiteral("life"), QJsonObject{{QStringLiteral("states"), QJsonArray{2, 3}}}},
                             {QStringLiteral("documents_per_package"), 100},
                             {QStringLiteral("status"), status}};
    if (!write(QDir(data).filePath(QStringLiteral("sat-sim.json")), QJsonDocument(config).toJson())) return 1;

    print("rfc", efirma.rfc);
    print("name", DEMO_NAME);
    print("cer", efirma.cer);
    print("key", efirma.key);
    print("passphrase", efirma.passphrase);
    return 0;
}
