#pragma once
// A forward-only ZIP writer (deflate, data descriptors, ZIP64 sizes) that streams straight into an
// encrypting container: the archive is never held in clear, in memory or on disk.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <memory>

namespace quillan::backup {

class GCMZipWriter;

class ZipStream {
public:
    explicit ZipStream(GCMZipWriter& sink);
    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // Adds a file's content read in 1 MiB pieces; false when the file could not be opened (it vanished).
    bool add_file(const QString& name, const QString& path);
    // An entry written in pieces: begin, any number of writes, end.
    void begin_entry(const QString& name, const QDateTime& mtime = QDateTime());
    void write_data(const char* data, qint64 size);
    void end_entry();
    void add_bytes(const QString& name, const QByteArray& bytes, const QDateTime& mtime = QDateTime());
    // Writes the central directory. The sink is finished by its owner afterwards.
    void close();

    struct State;  // public for the C callbacks

private:
    std::unique_ptr<State> s_;
};

}  // namespace quillan::backup
