// Reaches the store's submit-and-wait path, which is the class's own, for the tests of the
// worker and of the retry rule.
#pragma once

#include "database/db_manager.h"

namespace zmtest {

struct DatabaseManagerTestAccess {
    static QVariant execute_operation(zm::DatabaseManager& store, const zm::DatabaseManager::Operation& operation) {
        return store._execute_operation(operation);
    }
    static QVariant execute_with_retry(zm::DatabaseManager& store, const zm::DatabaseManager::Operation& operation) {
        return store._execute_with_retry(operation);
    }
};

}  // namespace zmtest
