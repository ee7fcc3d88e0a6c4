/*
 * Turns an answer body into a tree of AnswerNode, either piece by piece or from a complete buffer.
 * In the streamed case the parser calls back into State, which hangs elements under the innermost
 * open one and can divert the text of one named element into the caller's string. Data is fed in
 * pieces and finished once, which checks that something arrived and moves the tree out. Parser
 * errors leave both paths as XmlError with the same Spanish prefix.
 */
#include "sat/client/answer_reader.h"

#include "core/errors.h"
#include "xml/reader.h"
#include "xml/stream.h"

namespace quillan::sat {

namespace {

// Text kept per element of the small tree; an answer's own texts are short.
constexpr qsizetype TREE_TEXT_LIMIT = 1 << 20;

QString utf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool is_base64_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

// Tells an attribute that is present but empty from an absent one, which attribute() cannot.
bool AnswerNode::has_attribute(const QString& local) const {
    for (const auto& [attr, value] : attributes) {
        if (attr == local) return true;
    }
    return false;
}

QString AnswerNode::attribute(const QString& local) const {
    for (const auto& [attr, value] : attributes) {
        if (attr == local) return value;
    }
    return {};
}

const AnswerNode* AnswerNode::child(const QString& local) const {
    for (const AnswerNode& c : children) {
        if (c.name == local) return &c;
    }
    return nullptr;
}

// Tests the node itself before its children, so in a(b(c), c) the c inside b is found first.
const AnswerNode* AnswerNode::find(const QString& local) const {
    if (name == local) return this;
    for (const AnswerNode& c : children) {
        if (const AnswerNode* hit = c.find(local)) return hit;
    }
    return nullptr;
}

// The small tree of an answer, built from the streaming reader's events; the package's text goes
// straight into the caller's buffer.
struct AnswerReader::State : xml::StreamHandler {
    QString big_name;
    std::string* big_text = nullptr;
    std::size_t big_limit = 0;

    // The parser calls back into this object, so State must stay at one address; the unique_ptr in
    // AnswerReader sees to that.
    xml::PushParser parser{*this};
    AnswerNode root;
    bool have_root = false;
    // Path from the root to the innermost open element. The pointers survive push_back because a
    // child vector grows only while its existing elements are closed siblings, no longer listed
    // here.
    std::vector<AnswerNode*> open;
    int big_depth = 0;  // > 0 while inside a big-text element
    bool fed = false;

    void start_element(std::string_view ns, std::string_view local, const xml::StreamAttribute* attributes,
                       std::size_t count) override {
        // Markup inside the diverted element gets no node and only moves the depth: Paquete, x,
        // /x, /Paquete gives 1, 2, 1, 0.
        if (big_depth > 0) {
            ++big_depth;
            return;
        }
        AnswerNode node;
        node.ns = utf8(ns);
        node.name = utf8(local);
        for (std::size_t i = 0; i < count; ++i)
            node.attributes.emplace_back(utf8(attributes[i].name), utf8(attributes[i].value));
        AnswerNode* placed = nullptr;
        if (open.empty()) {
            root = std::move(node);
            have_root = true;
            placed = &root;
        } else {
            open.back()->children.push_back(std::move(node));
            placed = &open.back()->children.back();
        }
        open.push_back(placed);
        if (big_text && placed->name == big_name) big_depth = 1;
    }

    void end_element() override {
        if (big_depth > 1) {
            --big_depth;
            return;
        }
        // Depth 1 or 0 closes an element that start_element put on the path, so it is popped.
        big_depth = 0;
        if (!open.empty()) open.pop_back();
    }

    void characters(std::string_view chunk) override {
        if (big_depth > 0) {
            for (const char c : chunk) {
                if (!is_base64_space(c)) big_text->push_back(c);
            }
            // The limit counts the whole buffer, over all elements of that name, without white
            // space.
            if (big_text->size() > big_limit)
                parser.stop(QStringLiteral("el paquete excede el tamaño máximo permitido."));
            return;
        }
        if (open.empty()) return;
        QString& text = open.back()->text;
        // Adds UTF-8 bytes to UTF-16 units; bytes are never fewer than units, so the check errs on
        // the strict side.
        if (text.size() + static_cast<qsizetype>(chunk.size()) > TREE_TEXT_LIMIT) {
            return parser.stop(QStringLiteral("un texto excede 1 MiB."));
        }
        text += utf8(chunk);
    }

    // Every failure names the SAT's answer; the reader's own text says why.
    template <typename F>
    void answering(F&& step) {
        try {
            step();
        } catch (const XmlError& e) {
            throw XmlError(QStringLiteral("La respuesta del SAT no es XML válido: ") + e.message());
        }
    }

    void feed(const char* data, std::size_t size) {
        if (size > 0) fed = true;
        answering([&] { parser.feed(data, size); });
    }

    AnswerNode finish() {
        // Thrown outside answering(), so an empty body does not get the invalid-XML prefix.
        if (!fed) throw XmlError(QStringLiteral("La respuesta del SAT llegó vacía."));
        answering([&] { parser.finish(); });
        if (!have_root) throw XmlError(QStringLiteral("La respuesta del SAT no es XML válido: sin elemento raíz."));
        return std::move(root);
    }
};

AnswerReader::AnswerReader() : state_(std::make_unique<State>()) {}

// The buffer is appended to, not cleared, and must live as long as data is fed.
AnswerReader::AnswerReader(const QString& big_text_element, std::string* big_text, std::size_t big_text_limit)
    : state_(std::make_unique<State>()) {
    state_->big_name = big_text_element;
    state_->big_text = big_text;
    state_->big_limit = big_text_limit;
}

AnswerReader::~AnswerReader() = default;

void AnswerReader::feed(const char* data, std::size_t size) { state_->feed(data, size); }

AnswerNode AnswerReader::finish() { return state_->finish(); }

namespace {
AnswerNode from_element(const xml::Element& e) {
    AnswerNode node;
    node.ns = e.namespace_uri();
    node.name = e.name();
    for (const xml::Attribute& a : e.attributes()) {
        if (a.namespace_uri.isEmpty()) node.attributes.emplace_back(a.name, a.value);
    }
    for (const xml::Element& child : e.children()) node.children.push_back(from_element(child));
    // Only leaves keep text, so white space between child tags is dropped.
    if (node.children.empty()) node.text = e.text();
    return node;
}
}  // namespace

AnswerNode parse_answer(const QByteArray& body) {
    if (body.isEmpty()) throw XmlError(QStringLiteral("La respuesta del SAT llegó vacía."));
    try {
        const xml::Document doc = xml::Document::parse(body);
        return from_element(doc.root());
    } catch (const XmlError& e) {
        throw XmlError(QStringLiteral("La respuesta del SAT no es XML válido: ") + e.message());
    }
}

}  // namespace quillan::sat
