#include "security/bootstrap.h"

#include "core/config.h"
#include "core/db.h"
#include "platform/store_files.h"
#include "security/private_key_store.h"
#include "security/secrets.h"

namespace quillan {

void load_configuration() {
    config::ensure_folders();
    set_application_key(load_application_key());
}

void initialize_database() {
    // An existing file that is empty, unreadable or not SQLite is refused before any connection opens it.
    check_database_file(config::db_path());
    {
        UnitOfWork uow;
        init_db(uow);
    }
    UnitOfWork uow;
    migrate_legacy_keys(uow);
    // A writer killed mid-write leaves its temporary file beside the final name; it is never a CFDI. Those
    // of a program still running (the window and the command line may run at once) are left to it, and
    // the store is walked only when a writer's marker says one died.
    platform::set_store_root(config::xml_dir());
    platform::remove_store_leftovers_after_crash(config::xml_dir());
}

}  // namespace quillan
