#pragma once
// Reading the SAT's SOAP answers. The reader is fed the body as it arrives from the network, so a download
// answer (a package of up to 150 MiB as base64 in one text node) is never held as a whole body or a DOM:
// the text of the package element goes straight into one buffer and everything else into a small tree.
// Entity declarations, external subsets and network access are refused, as for every outside XML.
#include <QByteArray>
#include <QString>
#include <memory>
#include <string>
#include <vector>

namespace quillan::sat {

// One element of an answer, addressed by local names (the SAT's prefixes vary).
struct AnswerNode {
    QString ns;
    QString name;                                         // local name
    std::vector<std::pair<QString, QString>> attributes;  // local name, value
    QString text;
    std::vector<AnswerNode> children;

    [[nodiscard]] bool has_attribute(const QString& local) const;
    [[nodiscard]] QString attribute(const QString& local) const;  // empty when absent
    [[nodiscard]] const AnswerNode* child(const QString& local) const;
    // This node or the first descendant (depth first) with that local name.
    [[nodiscard]] const AnswerNode* find(const QString& local) const;
};

class AnswerReader {
public:
    // With `big_text_element`, the text of elements of that local name is appended to `big_text` (white
    // space dropped, at most `big_text_limit` bytes) instead of being kept in the tree.
    AnswerReader();
    AnswerReader(const QString& big_text_element, std::string* big_text, std::size_t big_text_limit);
    ~AnswerReader();
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Throws XmlError when the data so far is not well-formed or is refused.
    void feed(const char* data, std::size_t size);
    // Ends the document and returns its root element. Throws XmlError.
    [[nodiscard]] AnswerNode finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The whole answer at once, read with the program's hardened XML reader (answers other than packages are
// small).
[[nodiscard]] AnswerNode parse_answer(const QByteArray& body);

}  // namespace quillan::sat
