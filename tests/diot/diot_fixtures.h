#pragma once
// Small hand-written CFDI and Pagos 2.0 documents with exactly the VAT detail a DIOT test needs.
#include <QByteArray>
#include <QString>
#include <vector>

#include "diot/diot_aggregate.h"
#include "support/temp_env.h"

namespace quillan::test {

struct Tax {
    QString base{};
    QString tasa = QStringLiteral("0.160000");  // empty: no TasaOCuota attribute
    QString importe{};
    QString factor = QStringLiteral("Tasa");
    QString impuesto = QStringLiteral("002");
};
// A 16% / 8% / 0% / exempt VAT transfer on `base` (VAT computed exactly).
Tax iva16(const QString& base);
Tax iva8(const QString& base);
Tax iva0(const QString& base);
Tax exento(const QString& base);

struct Concept {
    QString importe{};
    QString descuento{};
    QString objeto = QStringLiteral("02");  // empty: no ObjetoImp (CFDI 3.3)
    std::vector<Tax> traslados{};
};

struct InvoiceXml {
    std::vector<Concept> concepts{};
    QString iva_retenido{};  // document-level Retencion 002
    QString moneda = QStringLiteral("MXN");
    QString tipo_cambio{};
    QString version = QStringLiteral("4.0");
};
QByteArray invoice_xml(const InvoiceXml& doc);

struct RelatedDoc {
    QString uuid{};
    QString imp_pagado{};
    QString equivalencia = QStringLiteral("1");
    std::vector<Tax> traslados{};
    QString iva_retenido{};  // RetencionDR 002
    bool with_taxes = true;  // false: no ImpuestosDR at all
};
struct Payment {
    QString fecha{};
    std::vector<RelatedDoc> docs{};
    QString moneda = QStringLiteral("MXN");
    QString tipo_cambio = QStringLiteral("1");
};
// A payment receipt; pagos10 writes the older complement instead (which the DIOT does not read).
QByteArray payment_xml(const std::vector<Payment>& payments, bool pagos10 = false);

// A received CFDI row whose file is written under the test's folder.
diot::DiotCfdi received(const TempEnv& env, const QByteArray& xml, const QString& tipo, const QString& fecha,
                        const QString& emisor, const QString& metodo = QStringLiteral("PUE"),
                        const QString& total = QStringLiteral("0"),
                        const QString& receptor = QStringLiteral("EKU9003173C9"));

}  // namespace quillan::test
