#pragma once
// The one reader of XML that comes from outside (CFDI, payment receipts, retention documents, SAT
// answers). It parses from memory with libxml2 with the network off, refuses any document whose DTD
// declares an entity or names an external subset, loads nothing from outside, honours the encoding
// declaration and refuses input over 16 MiB before parsing; everything up to that ceiling parses. The
// parser's events are gathered into a compact tree of our own (elements, their attributes and the
// character data), read through small handles. Streams are read with PushParser (xml/stream.h).
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace quillan::xml {

namespace detail {
struct Tree;
}

inline constexpr qsizetype MAX_XML_BYTES = 16 * 1024 * 1024;

// The text of the error raised for input over MAX_XML_BYTES.
[[nodiscard]] QString too_large_message();

struct Attribute {
    QString namespace_uri;  // empty for an unprefixed attribute
    QString name;           // local name
    QString value;
};

class ElementRange;

// A non-owning handle to an element of a Document; valid while the Document lives. A default-constructed
// handle is null: every lookup on it gives null handles, empty texts and empty ranges.
class Element {
public:
    Element() = default;
    Element(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

    [[nodiscard]] explicit operator bool() const { return tree_ != nullptr; }
    [[nodiscard]] bool operator==(const Element& other) const {
        return tree_ == other.tree_ && (tree_ == nullptr || index_ == other.index_);
    }

    // Local name (without prefix) and namespace URI (empty when the element has none), as UTF-8 views
    // into the document and as text.
    [[nodiscard]] std::string_view local_name() const;
    [[nodiscard]] std::string_view namespace_view() const;
    [[nodiscard]] QString name() const { return QString::fromUtf8(local_name()); }
    [[nodiscard]] QString namespace_uri() const { return QString::fromUtf8(namespace_view()); }
    // True when the element has this namespace ("" = none) and local name.
    [[nodiscard]] bool is(std::string_view ns, std::string_view local) const;

    // Unprefixed attributes by name. attribute() reads an absent attribute as the empty text.
    [[nodiscard]] bool has_attribute(std::string_view name) const;
    [[nodiscard]] QString attribute(std::string_view name) const;
    // The value as UTF-8; the view stays valid while the document lives.
    [[nodiscard]] std::string_view attribute_view(std::string_view name) const;
    // Every attribute, in document order.
    [[nodiscard]] std::vector<Attribute> attributes() const;

    // The concatenated character data of the element and its descendants.
    [[nodiscard]] QString text() const;
    [[nodiscard]] std::string_view text_view() const;

    [[nodiscard]] Element parent() const;
    // Element children only (text, comments and processing instructions are skipped).
    [[nodiscard]] Element first_child() const;
    [[nodiscard]] Element next_sibling() const;
    [[nodiscard]] Element first_child(std::string_view ns, std::string_view local) const;
    [[nodiscard]] ElementRange children() const;
    [[nodiscard]] std::vector<Element> children(std::string_view ns, std::string_view local) const;
    // The first element with this name in document order below this one (this one excluded).
    [[nodiscard]] Element first_descendant(std::string_view ns, std::string_view local) const;
    // Every descendant element in document order (this one excluded).
    template <typename F>
    void for_each_descendant(F&& visit) const;

private:
    [[nodiscard]] Element next_in_subtree(const Element& top) const;
    const detail::Tree* tree_ = nullptr;
    std::uint32_t index_ = 0;
};

class ElementRange {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Element;
        using difference_type = std::ptrdiff_t;
        using pointer = const Element*;
        using reference = const Element&;
        iterator() = default;
        explicit iterator(Element e) : current_(e) {}
        reference operator*() const { return current_; }
        pointer operator->() const { return &current_; }
        iterator& operator++() {
            current_ = current_.next_sibling();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return current_ == other.current_; }

    private:
        Element current_;
    };
    explicit ElementRange(Element first) : first_(first) {}
    [[nodiscard]] iterator begin() const { return iterator(first_); }
    [[nodiscard]] iterator end() const { return iterator(); }

private:
    Element first_;
};

// A parsed document; owns its tree.
class Document {
public:
    // Parses outside input. Raises XmlError when it is over MAX_XML_BYTES, declares entities, names an
    // external DTD, is not well-formed (the parser's message) or is not namespace-well-formed.
    [[nodiscard]] static Document parse(const QByteArray& bytes);
    [[nodiscard]] static Document parse(const char* data, qsizetype size);

    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    ~Document() = default;

    [[nodiscard]] Element root() const;

private:
    struct Free {
        void operator()(detail::Tree* tree) const;
    };
    explicit Document(detail::Tree* tree) : tree_(tree) {}
    std::unique_ptr<detail::Tree, Free> tree_;
};

template <typename F>
void Element::for_each_descendant(F&& visit) const {
    for (Element e = next_in_subtree(*this); e; e = e.next_in_subtree(*this)) {
        visit(e);
    }
}

}  // namespace quillan::xml
