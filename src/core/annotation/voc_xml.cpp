#include "core/annotation/voc_xml.hpp"

#include <expat.h>

#include <cstring>
#include <new>

#include "core/files/files.hpp"

namespace plimso::core::annotation {

namespace {

const char* const kCorners[4] = {"xmin", "ymin", "xmax", "ymax"};

// What an open element is to the reader.
enum class Role : unsigned char { root, object, name, difficult, bndbox, corner };

// An open element the reader looks at. Everything below an element it does
// not look at is not looked at either, so those are only counted: memory
// stays the same however deep a document nests.
struct OpenElement {
    Role role = Role::root;
    unsigned char corner = 0;  // which corner, for Role::corner
    bool had_child = false;    // its own text ends at the first child element
};

bool keeps_text(Role role) { return role == Role::name || role == Role::difficult || role == Role::corner; }

}  // namespace

// The reader's state while expat walks one document. The parser is created
// with the same namespace separator as the interpreter's ElementTree, so a
// namespaced element never matches a plain name, as it never does there.
// Handlers never throw into expat: a failed allocation stops the parser.
struct VocXmlReader::Walk {
    XML_Parser parser = nullptr;
    VocXmlObjects objects;
    OpenElement open[4];         // root, object, name/difficult/bndbox, corner
    std::size_t depth = 0;       // of open
    std::uint64_t ignored = 0;   // open elements below the last one in open
    std::string text;            // own text of the innermost element that keeps it
    Status status;           // the first fault
    bool refused = false;
    bool delegated = false;
    bool out_of_memory = false;

    VocXmlObject& object() { return objects.back(); }

    void stop() { XML_StopParser(parser, XML_FALSE); }

    void start(const XML_Char* name) {
        if (depth > 0 && ignored == 0) open[depth - 1].had_child = true;
        if (ignored > 0) {
            ++ignored;
            return;
        }
        OpenElement e;
        bool looked_at = false;
        if (depth == 0) {
            e.role = Role::root;
            looked_at = true;
        } else {
            const Role parent = open[depth - 1].role;
            if (parent == Role::root && std::strcmp(name, "object") == 0) {
                e.role = Role::object;
                objects.emplace_back();
                looked_at = true;
            } else if (parent == Role::object) {
                VocXmlObject& o = object();
                if (!o.has_name && std::strcmp(name, "name") == 0) {
                    o.has_name = true;
                    e.role = Role::name;
                    looked_at = true;
                } else if (!o.has_difficult && std::strcmp(name, "difficult") == 0) {
                    o.has_difficult = true;
                    e.role = Role::difficult;
                    looked_at = true;
                } else if (!o.has_bndbox && std::strcmp(name, "bndbox") == 0) {
                    o.has_bndbox = true;
                    e.role = Role::bndbox;
                    looked_at = true;
                }
            } else if (parent == Role::bndbox) {
                VocXmlObject& o = object();
                for (unsigned char k = 0; k < 4; ++k) {
                    if (!o.has_corner[k] && std::strcmp(name, kCorners[k]) == 0) {
                        o.has_corner[k] = true;
                        e.role = Role::corner;
                        e.corner = k;
                        looked_at = true;
                        break;
                    }
                }
            }
        }
        if (!looked_at) {
            ignored = 1;
            return;
        }
        if (keeps_text(e.role)) text.clear();
        open[depth++] = e;
    }

    void end() {
        if (ignored > 0) {
            --ignored;
            return;
        }
        const OpenElement& e = open[--depth];
        if (!keeps_text(e.role)) return;
        std::optional<std::string> own;
        if (!text.empty()) own = std::move(text);
        text.clear();
        switch (e.role) {
            case Role::name: object().name = std::move(own); break;
            case Role::difficult: object().difficult = std::move(own); break;
            case Role::corner: object().corner[e.corner] = std::move(own); break;
            default: break;
        }
    }

    void characters(const XML_Char* s, int len) {
        if (ignored > 0 || depth == 0) return;
        const OpenElement& e = open[depth - 1];
        if (keeps_text(e.role) && !e.had_child) text.append(s, static_cast<std::size_t>(len));
    }

    // Runs a handler's work, turning a failed allocation into a stop.
    template <typename F>
    void guarded(F&& f) noexcept {
        try {
            f();
        } catch (...) {
            out_of_memory = true;
            stop();
        }
    }
};

namespace {

using Walk = VocXmlReader::Walk;

void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& w = *static_cast<Walk*>(data);
    w.guarded([&] { w.start(name); });
}

void on_end(void* data, const XML_Char*) {
    auto& w = *static_cast<Walk*>(data);
    w.guarded([&] { w.end(); });
}

void on_text(void* data, const XML_Char* s, int len) {
    auto& w = *static_cast<Walk*>(data);
    w.guarded([&] { w.characters(s, len); });
}

// Entity declarations are refused: nothing user-defined is ever expanded.
void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& w = *static_cast<Walk*>(data);
    w.guarded([&] {
        std::int64_t line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(w.parser));
        std::int64_t column = static_cast<std::int64_t>(XML_GetCurrentColumnNumber(w.parser));
        w.refused = true;
        w.status = Status::xml_syntax(0, line, column, entity_refusal_message(line, column));
        w.stop();
    });
}

// A reference to an entity that is declared nowhere this parser looks (a
// document with an outside DTD): the interpreter's parser decides.
void on_skipped_entity(void* data, const XML_Char*, int) {
    auto& w = *static_cast<Walk*>(data);
    w.delegated = true;
    w.stop();
}

}  // namespace

std::string entity_refusal_message(std::int64_t line, std::int64_t column) {
    return "entity declarations are not allowed: line " + std::to_string(line) + ", column " +
           std::to_string(column);
}

VocXmlReader::VocXmlReader() : walk_(std::make_unique<Walk>()) {
    Walk& w = *walk_;
    w.parser = XML_ParserCreateNS(nullptr, '}');
    if (w.parser == nullptr) {
        w.status = Status::no_memory();
        return;
    }
    XML_SetUserData(w.parser, &w);
    XML_SetElementHandler(w.parser, on_start, on_end);
    XML_SetCharacterDataHandler(w.parser, on_text);
    XML_SetEntityDeclHandler(w.parser, on_entity_declaration);
    XML_SetSkippedEntityHandler(w.parser, on_skipped_entity);
}

VocXmlReader::~VocXmlReader() {
    if (walk_->parser != nullptr) XML_ParserFree(walk_->parser);
}

namespace {

// Parses one piece (the last one when final) and records the first fault.
void parse_piece(Walk& w, const char* data, int size, bool final) {
    if (!w.status.ok()) return;
    XML_Status parsed = XML_Parse(w.parser, data, size, final ? XML_TRUE : XML_FALSE);
    if (w.refused) return;  // status already set
    if (w.out_of_memory) {
        w.status = Status::no_memory();
        return;
    }
    if (parsed == XML_STATUS_OK) return;
    XML_Error code = XML_GetErrorCode(w.parser);
    if (w.delegated || code == XML_ERROR_UNKNOWN_ENCODING) {
        // Encodings beyond expat's own, and outside DTDs, are the interpreter parser's.
        w.status = Status::delegate("document for the interpreter's XML parser");
        return;
    }
    if (code == XML_ERROR_NO_MEMORY) {
        w.status = Status::no_memory();
        return;
    }
    std::int64_t line = static_cast<std::int64_t>(XML_GetErrorLineNumber(w.parser));
    std::int64_t column = static_cast<std::int64_t>(XML_GetErrorColumnNumber(w.parser));
    w.status = Status::xml_syntax(static_cast<int>(code), line, column,
                                      std::string(XML_ErrorString(code)) + ": line " + std::to_string(line) +
                                          ", column " + std::to_string(column));
}

}  // namespace

Status VocXmlReader::feed(std::string_view piece) {
    Walk& w = *walk_;
    // Pieces beyond expat's int length go in parts; positions do not depend on it.
    constexpr std::size_t kPart = std::size_t(1) << 30;
    while (!piece.empty() && w.status.ok()) {
        std::size_t n = piece.size() < kPart ? piece.size() : kPart;
        parse_piece(w, piece.data(), static_cast<int>(n), false);
        piece.remove_prefix(n);
    }
    return w.status;
}

Result<VocXmlObjects> VocXmlReader::finish() {
    Walk& w = *walk_;
    parse_piece(w, "", 0, true);
    if (!w.status.ok()) return w.status;
    return std::move(w.objects);
}

Result<VocXmlObjects> parse_voc_xml(std::string_view bytes) {
    return capture([&] {
        VocXmlReader reader;
        // In the pieces a file is read in: expat's message for some malformed
        // documents depends on where its input pieces end.
        for (std::size_t at = 0; at < bytes.size(); at += files::kReadChunk) {
            if (!reader.feed(bytes.substr(at, files::kReadChunk)).ok()) break;
        }
        return reader.finish();
    });
}

Result<VocXmlObjects> read_voc_xml(const std::string& path) {
    return capture([&]() -> Result<VocXmlObjects> {
        Result<files::FileHandle> file = files::open_for_reading(path, /*regular_only=*/true);
        if (!file.ok()) return file.status();
        VocXmlReader reader;
        // The reader's own fault ends the reading early, so that a file of
        // any size costs no more than the chunks read up to it.
        Status read = files::read_chunks(file->get(), [&](std::string_view chunk) { return reader.feed(chunk); });
        if (read.kind() == Kind::os_error) return std::move(read).at({.path = path});
        Result<VocXmlObjects> objects = reader.finish();
        if (objects.ok()) return objects;
        // The reader's failures (a parse error) name the file, as the reading's own do.
        return objects.status().at({.path = path});
    });
}

}  // namespace plimso::core::annotation
