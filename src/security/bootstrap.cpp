#include "security/bootstrap.h"

#include "core/config.h"
#include "core/db.h"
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
}

}  // namespace quillan
