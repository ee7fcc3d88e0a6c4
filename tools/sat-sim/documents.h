#pragma once
// The documents the simulated SAT hands out: every *.xml under the data folder (CFDI and retention
// documents), read for the fields a request filters on, and the ZIP packages built from them.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace satsim {

struct Document {
    QString file;  // absolute path
    bool retention = false;
    QString uuid;   // upper case
    QString fecha;  // Comprobante/@Fecha or Retenciones/@FechaExp, as written
    QString rfc_emisor;
    QString nombre_emisor;
    QString rfc_receptor;
    QString nombre_receptor;
    QString rfc_pac;
    QString fecha_timbrado;
    QString total;
    QString tipo;      // TipoDeComprobante (I, E, T, N, P); empty for retentions
    QByteArray bytes;  // the file as it is
};

// Reads every *.xml below `folder` (recursively); files that are not CFDI or retention documents are skipped.
[[nodiscard]] std::vector<Document> load_documents(const QString& folder);

// A ZIP of the given files, each stored under its name.
struct ZipEntry {
    QString name;
    QByteArray bytes;
};
[[nodiscard]] QByteArray make_zip(const std::vector<ZipEntry>& entries);

// The metadata text of documents (header line, "~" separated fields, CRLF), with `estatus(uuid)` giving
// "1" (vigente) or "0" (cancelado).
[[nodiscard]] QByteArray metadata_text(const std::vector<const Document*>& docs,
                                       const std::function<QString(const QString&)>& estatus);

}  // namespace satsim
