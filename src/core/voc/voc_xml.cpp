#include "core/voc/voc_xml.hpp"

#include <expat.h>

#include <cstring>

#include "core/voc/text_io.hpp"

namespace plimso::core::voc {

namespace {

const char* const kCorners[4] = {"xmin", "ymin", "xmax", "ymax"};

// What an open element is to the reader.
enum class Role { other, root, object, name, difficult, bndbox, corner };

struct OpenElement {
    Role role = Role::other;
    int corner = 0;         // which corner, for Role::corner
    bool had_child = false;  // its own text ends at the first child element
    std::string text;
};

// The reader's state while expat walks one document. The parser is created
// with the same namespace separator as the interpreter's ElementTree, so a
// namespaced element never matches a plain name, as it never does there.
struct Walk {
    XML_Parser parser = nullptr;
    VocXmlRead* out = nullptr;
    std::vector<OpenElement> open;
    bool refused = false;
    bool delegated = false;

    VocXmlObject& object() { return out->objects.back(); }

    void stop() { XML_StopParser(parser, XML_FALSE); }
};

void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto& w = *static_cast<Walk*>(data);
    OpenElement e;
    if (!w.open.empty()) w.open.back().had_child = true;
    const std::size_t depth = w.open.size();  // of the new element's parent
    const Role parent = depth ? w.open.back().role : Role::other;
    if (depth == 0) {
        e.role = Role::root;
    } else if (parent == Role::root && std::strcmp(name, "object") == 0) {
        e.role = Role::object;
        w.out->objects.emplace_back();
    } else if (parent == Role::object) {
        VocXmlObject& o = w.object();
        if (!o.has_name && std::strcmp(name, "name") == 0) {
            o.has_name = true;
            e.role = Role::name;
        } else if (!o.has_difficult && std::strcmp(name, "difficult") == 0) {
            o.has_difficult = true;
            e.role = Role::difficult;
        } else if (!o.has_bndbox && std::strcmp(name, "bndbox") == 0) {
            o.has_bndbox = true;
            e.role = Role::bndbox;
        }
    } else if (parent == Role::bndbox) {
        VocXmlObject& o = w.object();
        for (int k = 0; k < 4; ++k) {
            if (!o.has_corner[k] && std::strcmp(name, kCorners[k]) == 0) {
                o.has_corner[k] = true;
                e.role = Role::corner;
                e.corner = k;
                break;
            }
        }
    }
    w.open.push_back(std::move(e));
}

void on_end(void* data, const XML_Char*) {
    auto& w = *static_cast<Walk*>(data);
    OpenElement& e = w.open.back();
    std::optional<std::string> text;
    if (!e.text.empty()) text = std::move(e.text);
    switch (e.role) {
        case Role::name: w.object().name = std::move(text); break;
        case Role::difficult: w.object().difficult = std::move(text); break;
        case Role::corner: w.object().corner[e.corner] = std::move(text); break;
        default: break;
    }
    w.open.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
    auto& w = *static_cast<Walk*>(data);
    if (w.open.empty()) return;
    OpenElement& e = w.open.back();
    if (e.had_child) return;
    if (e.role == Role::name || e.role == Role::difficult || e.role == Role::corner) {
        e.text.append(s, static_cast<std::size_t>(len));
    }
}

// Entity declarations are refused: nothing user-defined is ever expanded.
void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& w = *static_cast<Walk*>(data);
    w.out->line = static_cast<int>(XML_GetCurrentLineNumber(w.parser));
    w.out->column = static_cast<int>(XML_GetCurrentColumnNumber(w.parser));
    w.refused = true;
    w.stop();
}

// A reference to an entity that is declared nowhere this parser looks (a
// document with an outside DTD): the interpreter's parser decides.
void on_skipped_entity(void* data, const XML_Char*, int) {
    auto& w = *static_cast<Walk*>(data);
    w.delegated = true;
    w.stop();
}

}  // namespace

VocXmlRead parse_voc_xml(std::string_view bytes) {
    VocXmlRead r;
    XML_Parser parser = XML_ParserCreateNS(nullptr, '}');
    if (!parser) {
        r.status = VocXmlRead::os_error;
        r.err = ENOMEM;
        return r;
    }
    Walk w;
    w.parser = parser;
    w.out = &r;
    XML_SetUserData(parser, &w);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetEntityDeclHandler(parser, on_entity_declaration);
    XML_SetSkippedEntityHandler(parser, on_skipped_entity);

    // Fed in pieces that fit expat's int length; positions do not depend on it.
    constexpr std::size_t kPiece = 1 << 30;
    XML_Status status = XML_STATUS_OK;
    std::size_t at = 0;
    do {
        std::size_t n = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
        bool last = at + n == bytes.size();
        status = XML_Parse(parser, bytes.data() + at, static_cast<int>(n), last);
        at += n;
        if (last) break;
    } while (status == XML_STATUS_OK);

    if (w.refused) {
        r.status = VocXmlRead::entity_declaration;
        r.objects.clear();
    } else if (w.delegated || (status != XML_STATUS_OK && XML_GetErrorCode(parser) == XML_ERROR_UNKNOWN_ENCODING)) {
        // Encodings beyond expat's own are decoded by the interpreter's parser.
        r.status = VocXmlRead::delegate;
        r.objects.clear();
    } else if (status != XML_STATUS_OK) {
        XML_Error code = XML_GetErrorCode(parser);
        r.status = VocXmlRead::malformed;
        r.code = static_cast<int>(code);
        r.line = static_cast<int>(XML_GetErrorLineNumber(parser));
        r.column = static_cast<int>(XML_GetErrorColumnNumber(parser));
        r.message = std::string(XML_ErrorString(code)) + ": line " + std::to_string(r.line) + ", column " +
                    std::to_string(r.column);
        r.objects.clear();
    }
    XML_ParserFree(parser);
    return r;
}

VocXmlRead read_voc_xml(const std::string& path) {
    VocXmlRead r;
    std::string bytes;
    if (int err = read_file(path, bytes)) {
        r.status = VocXmlRead::os_error;
        r.err = err;
        return r;
    }
    return parse_voc_xml(bytes);
}

}  // namespace plimso::core::voc
