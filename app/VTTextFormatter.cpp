/*
 * Judges the whole text an edit would make, so typing and pasting pass the same tests.
 */
#include "VTTextFormatter.h"

VTTextFormatter::VTTextFormatter(QObject* parent) : QValidator(parent) {}

bool VTTextFormatter::isPartialStringValid(const QString& text) const {
    if (text.size() > maxLength_) return false;
    if (!allowSpaces_ && text.contains(QLatin1Char(' '))) return false;
    if (!allowPath_ && (text.contains(QLatin1Char('/')) || text.contains(QChar(0)))) return false;
    return true;
}

QValidator::State VTTextFormatter::validate(QString& input, int&) const {
    // Never answers Intermediate: the field knows no half-valid state.
    return isPartialStringValid(input) ? Acceptable : Invalid;
}
