// The filter of the text fields that hold host names, user names, passwords and site
// names: an edit is refused when the text would grow longer than the maximum length
// (counted in UTF-16 units), or would hold a blank where blanks are not allowed, or a
// "/" (or NUL) where paths are not allowed. A refused edit leaves the field as it was,
// without a message. Text set by the program is not judged.
#pragma once

#include <QValidator>

class VTTextFormatter : public QValidator {
    Q_OBJECT

public:
    explicit VTTextFormatter(QObject* parent = nullptr);

    int maximumLength() const { return maxLength_; }
    void setMaximumLength(int length) { maxLength_ = length; }
    bool bAllowSpaces() const { return allowSpaces_; }
    void setBAllowSpaces(bool allow) { allowSpaces_ = allow; }
    bool bAllowPath() const { return allowPath_; }
    void setBAllowPath(bool allow) { allowPath_ = allow; }

    // The judgement of one edit: whether the text it makes may stand.
    bool isPartialStringValid(const QString& text) const;
    State validate(QString& input, int& pos) const override;

private:
    int maxLength_ = 2147483647;
    bool allowSpaces_ = true;
    bool allowPath_ = true;
};
