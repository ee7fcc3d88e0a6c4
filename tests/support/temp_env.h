#pragma once
// A private data folder and settings home for one test: LOCALAPPDATA, HOME and the XDG folders point into
// a temporary directory for the life of the object, so no test touches a real installation.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>

namespace quillan::test {

class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    [[nodiscard]] QString root() const { return dir_.path(); }
    [[nodiscard]] QString local_app_data() const;
    // A path under the temporary root (not created).
    [[nodiscard]] QString path(const QString& relative) const;
    // Writes a file under the root (creating folders) and returns its absolute path.
    QString write(const QString& relative, const QByteArray& bytes) const;

    // Sets folders and key and initialises the database, as the start-up would.
    void prepare_data_folder() const;

private:
    void set(const char* name, const QString& value);
    QTemporaryDir dir_;
    std::map<std::string, std::optional<QByteArray>> saved_;
};

// A private environment whose data folders exist, without a database yet: a fixture declares it before the
// connection that opens one there.
struct DataFolderEnv {
    DataFolderEnv();
    TempEnv env;
};

// Offscreen Qt, UTF-8 and a fixed time zone for the whole test process (called first by both test mains).
void set_test_environment();

// Path of a program built next to the tests (cfdi-quillan-pro, quillan).
[[nodiscard]] QString built_program(const QString& name);

}  // namespace quillan::test
