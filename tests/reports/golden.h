#pragma once
// Reference files under tests/reports/golden. To regenerate them on purpose after a deliberate change of
// output, run the tests with QUILLAN_UPDATE_GOLDEN=1 and review the diff before committing:
//   QUILLAN_UPDATE_GOLDEN=1 ctest -R Golden
#include <QByteArray>
#include <QString>

namespace quillan::test {

// Compares `actual` with the reference file `name` (or rewrites it when regenerating).
void expect_golden(const QString& name, const QByteArray& actual);

}  // namespace quillan::test
