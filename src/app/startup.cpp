#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QLockFile>
#include <QStorageInfo>
#include <QStyleFactory>
#include <QTextStream>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include <curl/curl.h>
#include <qrencode.h>
#include <xlsxwriter.h>

#include "app/restore_progress.h"
#include "backup/local_backup.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/startup_log.h"
#include "gui/app_style.h"
#include "gui/main_window.h"
#include "gui/pages/home_charts.h"
#include "gui/prompts.h"
#include "gui/start_rfc.h"
#include "gui/update_check.h"
#include "gui/worker_thread.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "sat/self_test.h"
#include "security/accounts.h"
#include "security/bootstrap.h"
#include "security/fernet.h"
#include "security/secrets.h"

namespace quillan {

namespace {

// Gives the process a QApplication when none exists yet (message boxes need one).
std::unique_ptr<QApplication> ensure_application(int& argc, char** argv) {
    if (QCoreApplication::instance() != nullptr) {
        return nullptr;
    }
    auto app = std::make_unique<QApplication>(argc, argv);
    return app;
}

// Qt's own texts (standard buttons such as Save/Cancel, file dialogs) in Spanish, like the rest of the
// program.
void install_spanish_translation() {
    static QTranslator translator;
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (translator.load(QLocale(QLocale::Spanish, QLocale::Mexico), QStringLiteral("qtbase"), QStringLiteral("_"),
                        dir) ||
        translator.load(QStringLiteral("qtbase_es"), dir)) {
        QCoreApplication::installTranslator(&translator);
    }
}

void print_stdout(const QString& text) {
    QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Check {
    QString label;
    std::function<void()> run;
};

std::vector<Check> self_test_checks() {
    std::vector<Check> checks = {
        {QStringLiteral("cryptography"),
         [] {
             QByteArray key = fernet::generate_key();
             fernet::check_key(key);
             if (crypto::random_bytes(32).size() != 32) throw CryptoError(QStringLiteral("AES-GCM key"));
         }},
        {QStringLiteral("ed25519"), [] { (void)crypto::ed25519_generate_private(); }},
    };
    // 3 and 4: the two SAT clients.
    for (auto& [label, run] : sat::sat_self_test_checks()) checks.push_back({label, run});
    std::vector<Check> rest = {
        {QStringLiteral("libxlsxwriter"),
         [] {
             QString path = QDir::temp().filePath(
                 QStringLiteral("quillan_autoprueba_%1.xlsx").arg(QCoreApplication::applicationPid()));
             lxw_workbook* wb = workbook_new(QFile::encodeName(path).constData());
             if (!wb) throw FileError(QStringLiteral("workbook_new falló"));
             workbook_add_worksheet(wb, nullptr);
             lxw_error err = workbook_close(wb);
             QFile::remove(path);
             if (err != LXW_NO_ERROR) throw FileError(QString::fromLatin1(lxw_strerror(err)));
         }},
        {QStringLiteral("qrencode"),
         [] {
             QRcode* code = QRcode_encodeString("CFDI", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
             if (!code) throw Error(QStringLiteral("QRcode_encodeString falló"));
             QRcode_free(code);
         }},
        {QStringLiteral("bcrypt"), [] { (void)bcrypt_salt(); }},
        {QStringLiteral("libcurl"),
         [] {
             CURL* curl = curl_easy_init();
             if (!curl) throw HttpError(QStringLiteral("curl_easy_init falló"));
             curl_easy_cleanup(curl);
         }},
        {QStringLiteral("respaldos"),
         [] { (void)crypto::scrypt(QByteArrayLiteral("prueba12"), QByteArray(16, '\x5a'), 32768, 8, 1, 32); }},
        // The home page's chart view, whichever this build draws with.
        {QStringLiteral("QtCharts"), [] { std::unique_ptr<IncomeChart> view(new_income_chart(nullptr)); }},
    };
    checks.insert(checks.end(), rest.begin(), rest.end());
    return checks;
}

// Why the single-instance lock file could not be made, when no other instance holds it.
QString lock_failure_text(QLockFile::LockError error) {
    const QString path = config::lock_file();
    const QStorageInfo disk(config::base_dir());
    if (disk.isValid() && disk.bytesAvailable() < 65536) {
        return QStringLiteral(
                   "No hay espacio en disco: no se pudo crear el archivo de bloqueo %1.\n\nLibere espacio en "
                   "el disco de %2 y vuelva a abrir CFDI Quillan PRO.")
            .arg(path, disk.rootPath());
    }
    if (error == QLockFile::PermissionError) {
        return QStringLiteral(
                   "No se pudo crear el archivo de bloqueo %1: su usuario no tiene permiso de escribir en "
                   "esa carpeta.")
            .arg(path);
    }
    return QStringLiteral(
               "No se pudo crear el archivo de bloqueo %1. Revise que el disco esté disponible y vuelva a "
               "abrir CFDI Quillan PRO.")
        .arg(path);
}

}  // namespace

int self_test(const QString& report_path, int& argc, char** argv) {
    auto app = ensure_application(argc, argv);
    QStringList lines;
    bool all_ok = true;
    for (const Check& check : self_test_checks()) {
        try {
            check.run();
            lines << QStringLiteral("OK    ") + check.label;
        } catch (const std::exception& e) {
            all_ok = false;
            lines << QStringLiteral("FALLA ") + check.label + QStringLiteral(": ") + error_kind(e) +
                         QStringLiteral(": ") + error_message(e);
        }
    }
    QFile out(report_path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileError(QStringLiteral("No se pudo escribir el reporte de autoprueba: ") + out.errorString());
    }
    out.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    return all_ok ? 0 : 1;
}

QString xml_store_folder() {
    const QString root = config::xml_dir();
    QDir().mkpath(root);
    QStringList rfc_folders;
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!name.startsWith(QLatin1Char('_'))) rfc_folders << name;
    }
    return rfc_folders.size() == 1 ? QDir(root).filePath(rfc_folders.front()) : root;
}

int open_xml_store_and_exit(int& argc, char** argv) {
    try {
        const QString folder = xml_store_folder();
        auto app = ensure_application(argc, argv);
        if (!platform::open_path(folder)) {
            print_stdout(folder);
        }
        return 0;
    } catch (const std::exception& e) {
        write_startup_error(QStringLiteral("Abriendo almacén XML"), e);
        return 1;
    }
}

namespace {

int run_started_app(int& argc, char** argv, StartLock step_one) {
    // 4. The Qt application; the tray keeps it alive, so closing the last window does not end it.
    auto app = ensure_application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(build_info::APP_TITLE);
    QApplication::setWindowIcon(QIcon(config::app_icon_file()));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    qApp->setStyleSheet(APP_STYLE);
    install_spanish_translation();
    Prompts& prompts = Prompts::instance();

    // 5. Single instance: the lock was taken in step 1, before the restore, and is held from here on until
    // the process ends.
    if (!step_one.locked) {
        if (step_one.restore_blocked) {
            prompts.warning(nullptr, QStringLiteral("Restauración de respaldo"), restore_blocked_text());
            return 0;
        }
        if (step_one.error != QLockFile::LockFailedError) {
            // No other instance holds it: the lock file itself could not be written, most often on a full
            // disk.
            const QString text = lock_failure_text(step_one.error);
            (void)write_startup_error(QStringLiteral("Tomando el bloqueo de instancia única"), FileError(text));
            prompts.critical(nullptr, QStringLiteral("Error de inicio"), text);
            return 1;
        }
        prompts.information(nullptr, build_info::APP_NAME,
                            QStringLiteral("CFDI Quillan PRO ya está abierto.\n\nBúsquelo en la barra de tareas o en "
                                           "el ícono junto al reloj de Windows."));
        return 0;
    }
    const std::unique_ptr<QLockFile> lock = std::move(step_one.lock);
    // A check killed half-way leaves its decrypted ZIP in the private check folder.
    backup::sweep_check_folders();

    // 6. The silent update check; it ends the start-up only when an installer has started.
    if (check_for_updates_at_startup()) return 0;

    // 7. Database and legacy key migration.
    try {
        initialize_database();
    } catch (const std::exception& e) {
        auto [log_path, detail] = write_startup_error(QStringLiteral("Inicializando base de datos"), e);
        prompts.critical(nullptr, QStringLiteral("Error de inicio"),
                         QStringLiteral("No se pudo inicializar la base de datos.\n\n") + error_message(e) +
                             QStringLiteral("\n\nLog:\n") + log_path);
        return 1;
    }

    // 8. The internal administrator.
    UnitOfWork uow;
    try {
        ensure_admin(uow);
    } catch (const std::exception& e) {
        uow.rollback();
        auto [log_path, detail] = write_startup_error(QStringLiteral("Creando/verificando usuario administrador"), e);
        prompts.critical(nullptr, QStringLiteral("Error de inicio"),
                         QStringLiteral("No se pudo preparar el usuario administrador.\n\n") + error_message(e) +
                             QStringLiteral("\n\nLog:\n") + log_path);
        return 1;
    }

    // 9.
    std::optional<User> admin = find_user(uow, QStringLiteral("admin"));
    if (!admin) {
        prompts.critical(nullptr, QStringLiteral("Error de inicio"),
                         QStringLiteral("No se localizó el usuario administrativo interno."));
        return 1;
    }

    // 10. The working RFC.
    const std::optional<StartRfc> start = choose_start_rfc(uow, *admin);
    if (!start) return 0;

    // 11. The main window.
    std::unique_ptr<Main> window;
    try {
        Main::Options options;
        if (step_one.restore_result) {
            options.restore_result = RestoreResult{step_one.restore_result->ok, step_one.restore_result->message};
        }
        window = std::make_unique<Main>(*admin, start->rfc_id, std::move(options));
        window->show();
        window->raise();
        window->activateWindow();
        if (start->first_run) {
            Main* w = window.get();
            QTimer::singleShot(1200, w, [w] { w->offer_first_download(); });
        }
    } catch (const std::exception& e) {
        window.reset();
        auto [log_path, detail] = write_startup_error(QStringLiteral("Creando ventana principal después del login"), e);
        print_stdout(detail);
        prompts.critical(nullptr, QStringLiteral("Error al abrir la aplicación"),
                         QStringLiteral("Ocurrió un error al abrir la ventana principal.\n\n") + error_kind(e) +
                             QStringLiteral(": ") + error_message(e) +
                             QStringLiteral("\n\nEl detalle quedó guardado en:\n") + log_path);
        return 1;
    }

    // A settings file found damaged on the way here was set aside; the user is told once the window shows.
    if (const QString notice = config::take_settings_notice(); !notice.isEmpty()) {
        Main* w = window.get();
        QTimer::singleShot(
            0, w, [w, notice] { Prompts::instance().warning(w, QStringLiteral("Preferencias dañadas"), notice); });
    }

    // 12.
    const int code = QApplication::exec();
    window.reset();
    if (unfinished_worker_threads() > 0) {
        // Work that did not stop in time (logged by the window): end now rather than tear the libraries
        // down under it. Every archived file and row is already durable; the work resumes next time.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace

int run_app(int& argc, char** argv) {
    std::unique_ptr<QApplication> app;
    return run_started_app(argc, argv, take_lock_and_restore(argc, argv, app));
}

int program_main(int argc, char** argv) {
    platform::prepare_regular_expressions();
    platform::use_utf8_console();  // --abrir-almacen prints the folder
    platform::prepare_offscreen_fonts();
    // Made by step 1 only when it shows its progress window; it then serves the whole process.
    std::unique_ptr<QApplication> early_app;
    try {
        // 1. The single-instance lock, then a restore scheduled by the previous run: before anything opens
        // the data folder.
        StartLock start = take_lock_and_restore(argc, argv, early_app);
        // The instance before still runs, perhaps still applying the restore: neither the configuration
        // nor a switch may touch the data folder now.
        if (start.restore_blocked) return run_started_app(argc, argv, std::move(start));

        // 2. Folders and the application key, before anything else opens the data folder.
        try {
            load_configuration();
        } catch (const std::exception& e) {
            // Written before the box: the refusal (a missing key, a damaged seal) stays on record for
            // support.
            (void)write_startup_error(QStringLiteral("Cargando la configuración y la llave de cifrado"), e);
            auto app = ensure_application(argc, argv);
            Prompts::instance().critical(nullptr, build_info::APP_NAME, error_message(e));
            return 1;
        }

        // 3. Command line: --autoprueba first, then --abrir-almacen.
        const QStringList args = platform::command_line_arguments(argc, argv);
        int self_test_at = static_cast<int>(args.indexOf(QStringLiteral("--autoprueba")));
        if (self_test_at >= 0 || args.contains(QStringLiteral("--abrir-almacen"))) {
            // Neither switch works on the data the lock guards: another instance may run meanwhile.
            start.lock.reset();
        }
        if (self_test_at >= 0) {
            if (self_test_at + 1 >= args.size()) {
                std::fputs("--autoprueba requiere la ruta del reporte\n", stderr);
                return 2;
            }
            return self_test(args.at(self_test_at + 1), argc, argv);
        }
        if (args.contains(QStringLiteral("--abrir-almacen"))) {
            return open_xml_store_and_exit(argc, argv);
        }
        return run_started_app(argc, argv, std::move(start));
    } catch (const std::exception& e) {
        auto [log_path, detail] = write_startup_error(QStringLiteral("Error no controlado en el proceso principal"), e);
        print_stdout(detail);
        try {
            auto app = ensure_application(argc, argv);
            Prompts::instance().critical(
                nullptr, QStringLiteral("Error crítico"),
                error_kind(e) + QStringLiteral(": ") + error_message(e) + QStringLiteral("\n\nLog:\n") + log_path);
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace quillan
