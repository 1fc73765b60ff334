/*
 * Decides for each annotation document whether pugixml reads it or the interpreter's parser must.
 * parse_voc_xml first screens the raw bytes, refusing entity declarations and delegating
 * constructs the two parsers might read differently. It then parses with pugixml and checks the
 * tree for a single root, no prefixed names and no entity in the doctype. Only then does it
 * collect the object fields. read_voc_xml puts a whole-file read in front and turns read errors
 * into os_error.
 */
#include "core/voc/voc_xml.hpp"

#include <pugixml.hpp>

#include <cstring>

#include "core/voc/text_io.hpp"

namespace plimso::core::voc {

namespace {

// Line (1-based) and column (0-based) of a byte offset, as the interpreter's
// parse errors give them.
void locate(std::string_view bytes, std::size_t offset, int& line, int& column) {
    line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    column = static_cast<int>(offset - start);
}

bool ascii_compatible(std::string_view b) {
    if (b.size() >= 2) {
        auto u0 = static_cast<unsigned char>(b[0]), u1 = static_cast<unsigned char>(b[1]);
        // A UTF-16 byte-order mark or a zero in either of the first two bytes marks the text as
        // not ASCII-compatible; the four-byte pattern checked next counts the same way, and such
        // documents skip the byte screens.
        if ((u0 == 0xfe && u1 == 0xff) || (u0 == 0xff && u1 == 0xfe)) return false;
        if (u0 == 0 || u1 == 0) return false;
    }
    if (b.size() >= 4 && std::memcmp(b.data(), "\x4c\x6f\xa7\x94", 4) == 0) return false;
    return true;
}

bool valid_reference(std::string_view rest) {
    // rest starts just after '&'.
    static const char* const named[] = {"amp;", "lt;", "gt;", "apos;", "quot;"};
    for (const char* n : named) {
        if (rest.substr(0, std::strlen(n)) == n) return true;
    }
    // A numeric reference needs at least '#', a digit and ';', so "#1" with nothing after it fails
    // here.
    if (rest.size() < 3 || rest[0] != '#') return false;
    std::size_t i = 1;
    // Only lower-case 'x' marks hex; "&#X41;" finds no decimal digit after '#' and fails.
    bool hex = rest[1] == 'x';
    if (hex) ++i;
    std::size_t digits = 0;
    while (i < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[i]))
                                   : std::isdigit(static_cast<unsigned char>(rest[i])))) {
        ++i;
        ++digits;
    }
    // Character references to code points XML forbids are left to the other parser.
    return digits > 0 && digits <= 6 && i < rest.size() && rest[i] == ';';
}

bool valid_utf8_without_controls(std::string_view b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    const auto* end = p + b.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            // Tab, newline and carriage return are the only controls allowed; DEL (0x7f) passes.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        int extra;
        unsigned cp;
        // Lead bytes 0x80..0xc1 and 0xf5..0xff are refused; 0xc0 and 0xc1 could only start
        // overlong two-byte forms.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // end - p includes the lead byte, so it must exceed extra for all continuation bytes to be
        // present.
        if (end - p <= extra) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3f);
        }
        // Three-byte forms refuse overlongs, surrogates and U+FFFE/U+FFFF; four-byte forms refuse
        // overlongs and anything above U+10FFFF.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff) || cp >= 0xfffe)) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

// The XML declaration names an encoding other than UTF-8.
bool other_encoding(std::string_view b) {
    // A UTF-8 byte-order mark is skipped before looking for the declaration.
    std::size_t start = b.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
    if (b.substr(start, 5) != "<?xml") return false;
    std::size_t end = b.find("?>", start);
    // A declaration without "?>", or an encoding value without a closing quote, counts as another
    // encoding so the other parser decides.
    if (end == std::string_view::npos) return true;
    std::string_view decl = b.substr(start, end - start);
    std::size_t at = decl.find("encoding");
    // A declaration without an encoding counts as UTF-8.
    if (at == std::string_view::npos) return false;
    std::size_t q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return true;
    std::size_t q2 = decl.find(decl[q], q + 1);
    if (q2 == std::string_view::npos) return true;
    std::string name(decl.substr(q + 1, q2 - q - 1));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Case is ignored, so "UTF-8" and "Utf8" both count as UTF-8.
    return name != "utf-8" && name != "utf8";
}

// True when the plain reading of the bytes may differ from the interpreter's
// parser, so that parser must read them.
bool needs_other_parser(std::string_view b) {
    if (other_encoding(b)) return true;
    std::string_view body = b.substr(0, 3) == "\xef\xbb\xbf" ? b.substr(3) : b;
    if (!valid_utf8_without_controls(body)) return true;
    // Any "xmlns" anywhere, even inside text, delegates.
    if (b.find("xmlns") != std::string_view::npos) return true;
    // Every '&' must begin a valid reference, so a single stray '&' delegates the whole document.
    for (std::size_t at = b.find('&'); at != std::string_view::npos; at = b.find('&', at + 1)) {
        if (!valid_reference(b.substr(at + 1))) return true;
    }
    return false;
}

bool has_colon_names(const pugi::xml_node& root) {
    // Pre-order walk kept iterative with parent links, so nesting depth takes no call stack.
    for (pugi::xml_node n = root; n;) {
        if (std::strchr(n.name(), ':')) return true;
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            if (std::strchr(a.name(), ':')) return true;
        }
        if (n.first_child()) {
            n = n.first_child();
        } else {
            while (n && !n.next_sibling() && n != root) n = n.parent();
            if (!n || n == root) break;
            n = n.next_sibling();
        }
    }
    return false;
}

// The element's own text: its character data before the first child element.
std::optional<std::string> own_text(const pugi::xml_node& e) {
    std::string text;
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        // Character data and CDATA are joined; comments and processing instructions between them
        // are skipped.
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    }
    // Empty own text, as in "<name></name>" or a name starting with a child element, is reported
    // as no text.
    if (text.empty()) return std::nullopt;
    return text;
}

pugi::xml_node first_child(const pugi::xml_node& e, const char* name) {
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
        // Only the first matching element counts; later duplicates are ignored.
        if (c.type() == pugi::node_element && std::strcmp(c.name(), name) == 0) return c;
    }
    return pugi::xml_node();
}

const char* const kCorners[4] = {"xmin", "ymin", "xmax", "ymax"};

}  // namespace

VocXmlRead parse_voc_xml(std::string_view bytes) {
    VocXmlRead r;
    const bool ascii = ascii_compatible(bytes);
    if (ascii) {
        // The byte search runs only on ASCII-compatible bytes; any "<!ENTITY" after "<!DOCTYPE"
        // refuses the document and records its position.
        std::size_t doctype = bytes.find("<!DOCTYPE");
        if (doctype != std::string_view::npos) {
            std::size_t entity = bytes.find("<!ENTITY", doctype);
            if (entity != std::string_view::npos) {
                r.status = VocXmlRead::entity_declaration;
                locate(bytes, entity, r.line, r.column);
                return r;
            }
        }
        if (needs_other_parser(bytes)) {
            r.status = VocXmlRead::delegate;
            return r;
        }
    }

    pugi::xml_document doc;
    // parse_ws_pcdata keeps blank-only text, so "<name> </name>" yields " " rather than no text;
    // parse_doctype keeps the doctype node for the check below.
    const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
    pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), options);
    if (!parsed) {
        // A failed parse of ASCII-compatible bytes goes to the other parser; otherwise pugixml's
        // description becomes the message.
        if (ascii) {
            r.status = VocXmlRead::delegate;
        } else {
            r.status = VocXmlRead::malformed;
            r.message = parsed.description();
        }
        return r;
    }
    pugi::xml_node root;
    int roots = 0;
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            root = c;
            ++roots;
        } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            std::string_view v = c.value();
            // Non-blank text outside the root sets roots to 2, so the document is delegated like
            // one with several roots.
            if (v.find_first_not_of(" \t\r\n") != std::string_view::npos) roots = 2;
        } else if (c.type() == pugi::node_doctype) {
            if (std::strstr(c.value(), "<!ENTITY")) {
                r.status = VocXmlRead::entity_declaration;
                r.line = 1;
                return r;
            }
        }
    }
    // A document without any root element (roots 0) is delegated too.
    if (!ascii || roots != 1 || has_colon_names(root)) {
        // Text in other encodings, several roots and prefixed names follow the
        // interpreter's parser; none of these can declare an entity any more.
        r.status = VocXmlRead::delegate;
        return r;
    }

    // Only direct children of the root named "object" are read; nested objects are not visited.
    for (pugi::xml_node obj = root.first_child(); obj; obj = obj.next_sibling()) {
        if (obj.type() != pugi::node_element || std::strcmp(obj.name(), "object") != 0) continue;
        VocXmlObject o;
        if (pugi::xml_node name = first_child(obj, "name")) {
            o.has_name = true;
            o.name = own_text(name);
        }
        pugi::xml_node box = first_child(obj, "bndbox");
        // has_bndbox is set even when the box holds none of the corners.
        o.has_bndbox = bool(box);
        if (pugi::xml_node difficult = first_child(obj, "difficult")) {
            o.has_difficult = true;
            o.difficult = own_text(difficult);
        }
        if (box) {
            // Corners are looked up in kCorners order, which gives the indices of has_corner and
            // corner.
            for (int k = 0; k < 4; ++k) {
                if (pugi::xml_node corner = first_child(box, kCorners[k])) {
                    o.has_corner[k] = true;
                    o.corner[k] = own_text(corner);
                }
            }
        }
        r.objects.push_back(std::move(o));
    }
    return r;
}

VocXmlRead read_voc_xml(const std::string& path) {
    VocXmlRead r;
    std::string bytes;
    // Any nonzero errno from read_file, EISDIR included, becomes os_error.
    if (int err = read_file(path, bytes)) {
        r.status = VocXmlRead::os_error;
        r.err = err;
        return r;
    }
    return parse_voc_xml(bytes);
}

}  // namespace plimso::core::voc
