/*
 * Turns files on disk into a client credential, writes minimal invoices for the simulator to
 * serve, and unpacks the ZIP packages into a map. None of these helpers reports a failure: an
 * unreadable file gives empty bytes and an unreadable archive an empty map, so the test's own
 * checks have to notice.
 */
#pragma once
// Small fixtures shared by the SAT tests: the client credential of a test e.firma and minimal CFDI files
// carrying just what the simulator filters on.
#include <QDir>
#include <QFile>
#include <QString>

#include "sat/client/credential.h"
#include "support/test_efirma.h"

namespace quillan::test {

inline QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline sat::Credential credential_of(const TestEfirma& e) {
    return sat::Credential(file_bytes(e.cer), file_bytes(e.key), e.passphrase);
}

struct MiniCfdi {
    QString uuid;
    QString rfc_emisor;
    QString rfc_receptor;
    QString fecha;
    QString tipo = QStringLiteral("I");
};

// The date serves as both Fecha and FechaTimbrado, so issue and stamping coincide to the second.
// The markers follow the order of the arguments, not their place in the text: the UUID is %1
// though it comes near the end.
inline QByteArray mini_cfdi_xml(const MiniCfdi& c) {
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cfdi:Comprobante "
               "xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" "
               "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" Version=\"4.0\" Fecha=\"%4\" Total=\"116.00\" "
               "TipoDeComprobante=\"%5\"><cfdi:Emisor Rfc=\"%2\" Nombre=\"EMISOR DE PRUEBA\"/><cfdi:Receptor "
               "Rfc=\"%3\" "
               "Nombre=\"RECEPTOR DE PRUEBA\"/><cfdi:Complemento><tfd:TimbreFiscalDigital Version=\"1.1\" UUID=\"%1\" "
               "FechaTimbrado=\"%4\" RfcProvCertif=\"AAA010101AAA\"/></cfdi:Complemento></cfdi:Comprobante>\n")
        .arg(c.uuid, c.rfc_emisor, c.rfc_receptor, c.fecha, c.tipo)
        .toUtf8();
}

// The file is named after the UUID, so writing the same UUID again into a folder replaces the
// earlier file. The path is returned even if the file could not be opened.
inline QString write_mini_cfdi(const QString& folder, const MiniCfdi& c) {
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(c.uuid + QStringLiteral(".xml"));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(mini_cfdi_xml(c));
    return path;
}

}  // namespace quillan::test

#include <zip.h>

#include <map>

namespace quillan::test {

// The entries of a ZIP held in memory: name -> bytes.
inline std::map<QString, QByteArray> unzip(const QByteArray& bytes) {
    std::map<QString, QByteArray> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer: it still belongs to bytes, which outlives the
    // archive here.
    zip_source_t* src = zip_source_buffer_create(bytes.constData(), static_cast<zip_uint64_t>(bytes.size()), 0, &error);
    if (!src) return out;
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!archive) {
        // Only a successful open hands the source over to the archive; after a failure it must be
        // freed here.
        zip_source_free(src);
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        QByteArray data(static_cast<qsizetype>(st.size), '\0');
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        // Keyed by name, so the result is in name order, not archive order, and a repeated name
        // keeps the last entry.
        out[QString::fromUtf8(st.name)] = data;
    }
    zip_discard(archive);
    return out;
}

}  // namespace quillan::test
