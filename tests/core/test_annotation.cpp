/*
 * Exercises the annotation core: the VOC XML reader and its faults, the checks that turn objects
 * into box rows, and the splitting of image/XML list text. It also covers the list conversion into
 * COCO records, the reading of COCO JSON into VOC documents, and the writing of the generated
 * files. TableHost answers the calls the conversions make back for class indexes, numbers that are
 * not plain, and skipped images. AnnotationFiles gives each test its own temporary directory. Some
 * tests steer the writers with a Waiter or a file size limit to check what is left on disk after a
 * failure.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/annotation/coco_to_voc.hpp"
#include "core/annotation/coco_writer.hpp"
#include "core/annotation/voc_to_coco.hpp"
#include "core/annotation/voc_xml.hpp"
#include "core/files/files.hpp"
#include "core/threads/parallel.hpp"
#include "core/threads/waiter.hpp"

namespace core = plimso::core;
namespace files = plimso::core::files;
namespace threads = plimso::core::threads;

namespace annotation = plimso::core::annotation;

namespace {

// The corners text is inserted as it is, so callers can pass empty or missing corner elements to
// provoke faults; difficult is always 0.
std::string voc_object(const std::string& name, const std::string& corners) {
    return "<object><name>" + name + "</name><difficult>0</difficult><bndbox>" + corners + "</bndbox></object>";
}

// The corners in the order xmin, ymin, xmax, ymax with values 1 to 4; the tests index corner[0..3]
// in this same order, so corner[3] reads "4".
const std::string kCorners = "<xmin>1</xmin><ymin>2</ymin><xmax>3</xmax><ymax>4</ymax>";

// A header-only PNG that the probe is sure of, 4 x 6.
const unsigned char kPngBytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0,
                                   4, 0, 0, 0, 6, 8, 2, 0, 0, 0, 0x6b, 0x5b, 0xa8, 0x22, 0, 0, 0, 0, 'I', 'D', 'A', 'T'};
// Built with an explicit length, because the bytes hold zeros that would end a C string.
const std::string kPng(reinterpret_cast<const char*>(kPngBytes), sizeof kPngBytes);

// A host that answers from tables and records what it was asked.
class TableHost : public annotation::ConversionHost {
public:
    // Answers class_index. A name that is absent here gets an empty optional, just as a missing
    // name does, rather than a fault.
    std::map<std::string, std::int64_t> classes;
    // asked_numbers keeps every text handed to number(), so a test can see which corner texts the
    // reader converted itself and which it passed on.
    std::vector<std::string> asked_numbers, skipped_paths;

    core::Result<std::optional<std::int64_t>> class_index(const std::optional<std::string>& name) override {
        if (!name) return std::optional<std::int64_t>();
        auto it = classes.find(*name);
        if (it == classes.end()) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(it->second);
    }
    // Only "1_0" and "+5" convert, to 10 and 5. Any other text fails with the not_a_number row
    // fault in float()'s wording, and box_rows prefixes that message with the object.
    core::Result<double> number(std::string_view text) override {
        asked_numbers.emplace_back(text);
        if (text == "1_0") return 10.0;
        if (text == "+5") return 5.0;
        return annotation::row_fault_status(annotation::RowFault::not_a_number,
                                            "could not convert string to float: '" + std::string(text) + "'");
    }
    // No size from the library, so image sizes in these tests come from the file itself, such as
    // kPng's 4 x 6.
    core::Result<std::optional<annotation::PixelSize>> library_size(const std::string&) override {
        return std::optional<annotation::PixelSize>();
    }
    // Always fails, so a conversion that took the interpreter's XML path would show up as a fault.
    core::Result<annotation::VocXmlObjects> interpreter_objects(const std::string&) override {
        return core::Status::invalid("no interpreter here");
    }
    core::Result<std::optional<double>> id_number(std::string_view) override { return std::optional<double>(); }
    // Records the joined path and succeeds, so the conversion goes on past images that do not
    // open.
    core::Status skipped(const std::string& path, std::int64_t) override {
        skipped_paths.push_back(path);
        return core::Status::success();
    }
    core::Status join_root(std::string_view) override { return core::Status::invalid("no root"); }
};

}  // namespace

// ---- the VOC XML reader ----------------------------------------------------------

TEST(VocXml, ObjectsAndTheirOwnTexts) {
    // The first name is c, a comment, a and CDATA t: the comment gives no text, so the name reads
    // "cat". The second name is cut by the child <b/>. The <object> inside <other> is not a direct
    // child of the root and is not read, so two objects result.
    std::string doc = "<annotation><filename>x</filename>" + voc_object("c<!-- x -->a<![CDATA[t]]>", kCorners) +
                      "<object><name>dog<b/>gy</name><bndbox><xmin/></bndbox></object>"
                      "<other><object><name>no</name></object></other></annotation>";
    core::Result<annotation::VocXmlObjects> read = annotation::parse_voc_xml(doc);
    ASSERT_TRUE(read.ok()) << read.status().message();
    ASSERT_EQ(read->size(), 2u);
    const annotation::VocXmlObject& cat = (*read)[0];
    EXPECT_EQ(cat.name, "cat");
    EXPECT_EQ(cat.difficult, "0");
    EXPECT_EQ(cat.corner[3], "4");
    const annotation::VocXmlObject& dog = (*read)[1];
    EXPECT_EQ(dog.name, "dog");  // the own text ends at the first child
    EXPECT_FALSE(dog.has_difficult);
    // An empty <xmin/> counts as present but has no value, while <ymin> is absent altogether.
    EXPECT_TRUE(dog.has_corner[0]);
    EXPECT_FALSE(dog.corner[0].has_value());
    EXPECT_FALSE(dog.has_corner[1]);
}

// Fed a byte at a time, the reader keeps texts split across pieces whole.
TEST(VocXml, PiecesGiveTheSameObjects) {
    // The é is two UTF-8 bytes and &amp; an entity, so one-byte pieces split both mid-way.
    std::string doc = "<a>" + voc_object("caf\xc3\xa9 &amp; co", kCorners) + voc_object("dog", kCorners) + "</a>";
    annotation::VocXmlReader reader;
    for (char c : doc) ASSERT_TRUE(reader.feed(std::string_view(&c, 1)).ok());
    core::Result<annotation::VocXmlObjects> read = reader.finish();
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].name, "caf\xc3\xa9 & co");
    EXPECT_EQ((*read)[1].corner[2], "3");
}

TEST(VocXml, FaultsAndDelegates) {
    // Internal entity declarations are refused by the reader itself with code 0, unlike the
    // parser's own errors below, which carry a nonzero code and a line.
    core::Result<annotation::VocXmlObjects> entity =
        annotation::parse_voc_xml("<!DOCTYPE a [<!ENTITY c \"cat\">]><a>&c;</a>");
    EXPECT_EQ(entity.status().kind(), core::Kind::xml_syntax);
    EXPECT_EQ(entity.status().code(), 0);
    EXPECT_EQ(entity.status().message().rfind("entity declarations are not allowed: line 1, column ", 0), 0u);

    core::Result<annotation::VocXmlObjects> broken = annotation::parse_voc_xml("<a><b></a>");
    EXPECT_EQ(broken.status().kind(), core::Kind::xml_syntax);
    EXPECT_EQ(broken.status().message(), "mismatched tag: line 1, column 8");
    EXPECT_EQ(broken.status().line(), 1);
    EXPECT_NE(broken.status().code(), 0);

    // Empty input reads as the parser's "no element found" at column 0.
    EXPECT_EQ(annotation::parse_voc_xml("").status().message(), "no element found: line 1, column 0");
    // A non-UTF-8 encoding declaration, and an external DTD with an undeclared entity, return
    // Kind::delegate, which hands the document to another reader instead of failing.
    EXPECT_EQ(annotation::parse_voc_xml("<?xml version=\"1.0\" encoding=\"cp1252\"?><a/>").status().kind(),
              core::Kind::delegate);
    EXPECT_EQ(annotation::parse_voc_xml("<!DOCTYPE a SYSTEM \"a.dtd\"><a>&x;</a>").status().kind(),
              core::Kind::delegate);
}

class AnnotationFiles : public ::testing::Test {
protected:
    // The process id and the test name keep concurrent runs and tests out of each other's
    // directory; TearDown removes it with all its contents.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("annotation_" + std::to_string(::getpid()) + "_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string put(const std::string& name, const std::string& data) {
        std::string path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sorted, so comparisons do not depend on directory order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The file reader stops at the first fault, however large the file: a
// sparse file of zeros far larger than memory reads as expat's error.
TEST_F(AnnotationFiles, ReaderStreamsAndOpensOnlyRegularFiles) {
    std::string big = (dir / "big.xml").string();
    { std::ofstream(big, std::ios::binary); }
    // A sparse 64 GiB file of zeros. The test ends quickly only because the reader streams and
    // stops at the first byte, which is already an invalid token at column 0.
    std::filesystem::resize_file(big, std::uintmax_t(64) << 30);
    core::Result<annotation::VocXmlObjects> zeros = annotation::read_voc_xml(big);
    EXPECT_EQ(zeros.status().kind(), core::Kind::xml_syntax);
    EXPECT_EQ(zeros.status().message(), "not well-formed (invalid token): line 1, column 0");

    std::string fifo = (dir / "pipe").string();
    // Opening a FIFO for reading would block without a writer, so the reader must check the file
    // type first. It returns delegate for anything but a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(annotation::read_voc_xml(fifo).status().kind(), core::Kind::delegate);
    core::Result<annotation::VocXmlObjects> missing = annotation::read_voc_xml((dir / "none.xml").string());
    // A missing file is an OS fault that carries errno and the path.
    EXPECT_EQ(missing.status().err(), ENOENT);
    EXPECT_EQ(missing.status().path(), (dir / "none.xml").string());
}

// ---- row checks ----------------------------------------------------------------

TEST(BoxRows, FaultsInTheOrderTheInterpreterMeetsThem) {
    struct Case {
        std::string objects;
        annotation::RowFault fault;
        std::string message;
    };
    // Checks run per object in this order: name, then difficult present, then difficult text, then
    // bndbox, then each corner present (ymin after xmin), then corner text, then the number
    // conversion. Objects are counted from 1, and the message names the class.
    const Case cases[] = {
        {"<object><difficult>0</difficult></object>", annotation::RowFault::name_missing,
         "object 1 has no <name> element"},
        {"<object><name>cat</name><bndbox/></object>", annotation::RowFault::difficult_missing,
         "object 1 (cat) has no <difficult> element"},
        {"<object><name>cat</name><difficult/></object>", annotation::RowFault::difficult_empty,
         "object 1 (cat): <difficult> has no text"},
        {"<object><name>cat</name><difficult>0</difficult></object>", annotation::RowFault::bndbox_missing,
         "object 1 (cat) has no <bndbox> element"},
        {"<object><name>cat</name><difficult>0</difficult><bndbox><xmin>1</xmin></bndbox></object>",
         annotation::RowFault::corner_missing, "object 1 (cat): <bndbox> has no <ymin> element"},
        {"<object><name>cat</name><difficult>0</difficult><bndbox><xmin>1</xmin><ymin/></bndbox></object>",
         annotation::RowFault::corner_empty, "object 1 (cat): <ymin> has no text"},
        // An unknown class is skipped before anything else of it is looked at.
        {"<object><name>bird</name></object><object><name>cat</name></object>",
         annotation::RowFault::difficult_missing, "object 2 (cat) has no <difficult> element"},
        {"<object><name>cat</name><difficult>x</difficult></object>", annotation::RowFault::not_a_number,
         "object 1 (cat): <difficult>: could not convert string to float: 'x'"},
    };
    // bg takes index 0 and cat 1. bird is unknown, so the seventh case skips object 1 and faults
    // on object 2.
    annotation::LabelIndex labels;
    labels.add("bg");
    labels.add("cat");
    TableHost host;
    for (const Case& c : cases) {
        core::Result<annotation::VocXmlObjects> objects = annotation::parse_voc_xml("<a>" + c.objects + "</a>");
        ASSERT_TRUE(objects.ok());
        core::Result<std::vector<annotation::BoxRow>> rows = annotation::box_rows(*objects, &labels, host);
        EXPECT_EQ(annotation::row_fault_of(rows.status()), c.fault) << c.objects;
        EXPECT_EQ(rows.status().message(), c.message);
    }
    // A status that carries no row fault maps to RowFault::none.
    EXPECT_EQ(annotation::row_fault_of(core::Status::invalid("other")), annotation::RowFault::none);
}

TEST(BoxRows, TheHostAnswersWhatIsNotPlain) {
    // " 1e2 " (blanks trimmed) and "-3" are plain and converted without the host. "+5" and "1_0"
    // are asked of the host, as asked_numbers shows, and so is the second object's "x".
    core::Result<annotation::VocXmlObjects> objects = annotation::parse_voc_xml(
        "<a>" + voc_object("cat", "<xmin> 1e2 </xmin><ymin>-3</ymin><xmax>+5</xmax><ymax>1_0</ymax>") +
        voc_object("cat", "<xmin>x</xmin>") + "</a>");
    ASSERT_TRUE(objects.ok());
    TableHost host;
    host.classes["cat"] = 7;
    // With no LabelIndex, the class comes from the host, which maps cat to 7.
    core::Result<std::vector<annotation::BoxRow>> rows = annotation::box_rows(*objects, nullptr, host);
    // The second object's "x" is the interpreter's to refuse.
    EXPECT_EQ(rows.status().message(), "object 2 (cat): <xmin>: could not convert string to float: 'x'");
    EXPECT_EQ(host.asked_numbers, (std::vector<std::string>{"+5", "1_0", "x"}));

    // Dropping the faulty object lets the first one convert: corner[0] is 100 from "1e2", and
    // corner[3] is 10 from the host's answer for "1_0".
    objects->pop_back();
    rows = annotation::box_rows(*objects, nullptr, host);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].cls, 7);
    EXPECT_EQ((*rows)[0].corner[0], 100.0);
    EXPECT_EQ((*rows)[0].corner[3], 10.0);
}

TEST(ListText, LinesFieldsAndNumbers) {
    // Lines split at each single blank. "c  d" has an empty middle field, so it has 3 fields; the
    // empty fourth line still has 1. xml_path is the second field.
    std::string text = "a b\nc  d\ne\n\nf g h";
    std::vector<annotation::ListLine> lines = annotation::split_image_xml_list(text);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].fields, 2);
    EXPECT_EQ(lines[0].xml_path, "b");
    EXPECT_EQ(lines[1].fields, 3);
    EXPECT_EQ(lines[2].fields, 1);
    EXPECT_EQ(lines[3].fields, 1);
    EXPECT_EQ(lines[4].fields, 3);
    // Surrounding blanks are accepted. Empty text, inf, nan, underscores, hex, a bare exponent and
    // a doubled sign are refused.
    EXPECT_EQ(annotation::parse_plain_float(" 12.5\t"), 12.5);
    for (const char* text : {"", " ", "inf", "nan", "1_0", "0x10", "1e", "--1"}) {
        EXPECT_FALSE(annotation::parse_plain_float(text).has_value()) << text;
    }
    // image_id_of truncates toward zero (-3.7 gives -3) and marks a value beyond the 64-bit range
    // as big instead of converting it.
    EXPECT_EQ(annotation::image_id_of(-3.7).value, -3);
    EXPECT_TRUE(annotation::image_id_of(1e30).big);
}

// Lines as the CSV writer writes the sampled lists: a field in quotes holds
// blanks, "" stands for a quote; quotes that do not close before a blank or
// the line's end leave the line cut at every blank, as it stands.
TEST(ListText, QuotedFields) {
    struct Case {
        std::string line;
        int fields;
        std::string img, xml;
    };
    const Case cases[] = {
        {"\"my img.jpg\" a.xml", 2, "my img.jpg", "a.xml"},
        {"a.jpg \"/w s/anno/1.xml\"", 2, "a.jpg", "/w s/anno/1.xml"},
        {"\"q\"\"uote b.jpg\" \"x \"\"y\"\"\"", 2, "q\"uote b.jpg", "x \"y\""},
        {"\"\" x", 2, "", "x"},
        {"\"a b\" c d", 3, "a b", "c"},
        {"a\"b c\"", 2, "a\"b", "c\""},           // a quote inside a field is text
        {"\"a b c.xml", 3, "\"a", "b c.xml"},      // no closing quote
        {"\"a\"b c.xml", 2, "\"a\"b", "c.xml"},    // text after the closing quote
        {"\"a.jpg\" b.xml", 2, "a.jpg", "b.xml"},
    };
    for (const Case& c : cases) {
        // The following line shows that an unclosed quote never runs on into the next line.
        std::string text = c.line + "\nnext line";
        std::vector<annotation::ListLine> lines = annotation::split_image_xml_list(text);
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[0].fields, c.fields) << c.line;
        EXPECT_EQ(lines[0].img_path, c.img) << c.line;
        EXPECT_EQ(lines[0].xml_path, c.xml) << c.line;
        EXPECT_EQ(lines[1].img_path, "next") << c.line;
        EXPECT_EQ(lines[1].xml_path, "line") << c.line;
    }
}

// The export joins an image path and an XML path of its directory with a
// blank; either may hold blanks.
TEST(ListText, ExportListSplitsBeforeTheXmlDirectory) {
    struct Case {
        std::string line, dir;
        std::size_t start;
    };
    // none: the line does not end in an XML path directly inside dir.
    const std::size_t none = std::string_view::npos;
    // In "/my d/a b.jpg /w/anno/1.xml" the image path is 13 characters, so the XML path starts at
    // 14. In the fourth case the image path itself holds "/w s/anno", so the split is after it, at
    // 19. A subdirectory or a relative path gives none, and a trailing slash on dir is ignored.
    const Case cases[] = {
        {"/d/a.jpg /w/anno/1.xml", "/w/anno", 9},
        {"/my d/a b.jpg /w/anno/1.xml", "/w/anno", 14},
        {"/d/a.jpg /w s/anno/1.xml", "/w s/anno", 9},
        {"/d /w s/anno/x.jpg /w s/anno/1.xml", "/w s/anno", 19},
        {"/d/a.jpg /w/anno/sub/1.xml", "/w/anno", none},
        {"img/1.jpg anno/1.xml", "/w/anno", none},
        {"/d/a.jpg /w/anno/1.xml", "/w/anno/", 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(annotation::export_xml_path_start(c.line, c.dir), c.start) << c.line;
    }
}

// ---- the list conversion ---------------------------------------------------------

TEST_F(AnnotationFiles, ListConversionAppliesLinesInOrder) {
    put("12.png", kPng);
    put("cat.png", kPng);
    // dog is not in the labels, so each image that opens yields a single annotation, the cat.
    put("1.xml", "<a>" + voc_object("cat", kCorners) + voc_object("dog", kCorners) + "</a>");
    annotation::LabelIndex labels;
    labels.add("bg");
    labels.add("cat");
    annotation::ListOptions options;
    options.image_root = dir.string();
    options.first_annotation_id = 40;
    options.labels = &labels;
    // The first two lines name images that do not exist; cat.png and 12.png open.
    annotation::ListConversion conversion("s/12.png 1.xml\nmissing.png 1.xml\ncat.png 1.xml\n12.png 1.xml\n",
                                          options);
    ASSERT_EQ(conversion.size(), 4u);
    TableHost host;
    threads::PlainWaiter waiter;
    core::Status applied = conversion.run(host, waiter);
    ASSERT_TRUE(applied.ok()) << applied.message();
    // "s/12.png" does not exist: the host (the library) refuses it too.
    EXPECT_EQ(host.skipped_paths,
              (std::vector<std::string>{(dir / "s/12.png").string(), (dir / "missing.png").string()}));
    annotation::ListResult& r = conversion.result();
    // old_prefix "s" comes from the first line's directory, although that image was skipped.
    EXPECT_EQ(r.old_prefix, "s");
    EXPECT_EQ(r.count, 2);
    ASSERT_EQ(r.images.size(), 2u);
    EXPECT_EQ(r.images[0].file_name, "cat.png");
    // cat.png has no number, so it takes the running count of opened images, 0; 12.png takes 12
    // from its name.
    EXPECT_EQ(r.images[0].id.value, 0);  // no number: the running count
    EXPECT_EQ(r.images[1].id.value, 12);
    EXPECT_EQ(r.images[1].width, 4);
    ASSERT_EQ(r.annotations.size(), 2u);
    // Annotation ids start at first_annotation_id and rise by one per annotation. bbox[2] is the
    // width, xmax 3 minus xmin 1.
    EXPECT_EQ(r.annotations[0].id, 40);
    EXPECT_EQ(r.annotations[1].id, 41);
    EXPECT_EQ(r.annotations[1].bbox[2], 2.0);
    EXPECT_EQ(conversion.next_annotation_id(), 42);
}

// In one document every image record needs an id and a file name of its
// own: the first line that would repeat one is refused, with its number;
// without the check the records come as today. Images that do not open take
// no id.
TEST_F(AnnotationFiles, DistinctImagesRefuseSharedIdsAndNames) {
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    for (const char* name : {"x.png", "y.png", "z.png", "img_a.png", "000001.png", "000003.png", "12.png", "012.png",
                             "a/p.png", "b/p.png", "1.png"}) {
        put(name, kPng);
    }
    put("1.xml", "<a>" + voc_object("cat", kCorners) + "</a>");
    struct Case {
        std::vector<std::string> images;
        std::int64_t line;  // 0: accepted
        std::string message;
    };
    // Running counts go by position among the opened images. In the first case x, y and z get 0 to
    // 2 and img_a gets 3, and then 000003.png also takes 3. In the second case 000001.png takes 1
    // and x.png, second, also gets 1. 12.png and 012.png both read as 12, and a/p.png and b/p.png
    // share the file name p.png.
    const Case cases[] = {
        {{"x.png", "y.png", "z.png", "img_a.png", "000003.png"}, 5,
         "image '000003.png' takes id 3, which line 4 gave to 'img_a.png'; give the images numeric names or names "
         "that are no number, not both"},
        {{"000001.png", "x.png", "y.png"}, 2,
         "image 'x.png' takes id 1, which line 1 gave to '000001.png'; give the images numeric names or names that "
         "are no number, not both"},
        {{"12.png", "012.png"}, 2,
         "image '012.png' takes id 12, which line 1 gave to '12.png'; give each image a name with a number of its own"},
        {{"a/p.png", "b/p.png"}, 2,
         "image 'b/p.png' has the file name 'p.png' of line 1 ('a/p.png'); list each image once, under a file name "
         "of its own"},
        {{"1.png", "1.png"}, 2,
         "image '1.png' has the file name '1.png' of line 1 ('1.png'); list each image once, under a file name of its "
         "own"},
        // The image that does not open takes no count: y.png gets 1, not 2.
        {{"x.png", "missing.png", "y.png", "000003.png"}, 0, ""},
        {{"x.png", "y.png", "000003.png", "12.png"}, 0, ""},
    };
    annotation::LabelIndex labels;
    labels.add("bg");
    labels.add("cat");
    for (const Case& c : cases) {
        std::string list;
        for (const std::string& image : c.images) list += image + " 1.xml\n";
        // Every list runs twice. Without distinct_images all of them succeed; with it, only the
        // cases whose line is 0 do.
        for (bool distinct : {false, true}) {
            annotation::ListOptions options;
            options.image_root = dir.string();
            options.labels = &labels;
            options.distinct_images = distinct;
            annotation::ListConversion conversion(list, options);
            TableHost host;
            threads::PlainWaiter waiter;
            core::Status applied = conversion.run(host, waiter);
            if (!distinct || c.line == 0) {
                EXPECT_TRUE(applied.ok()) << list << applied.message();
                continue;
            }
            EXPECT_EQ(applied.kind(), core::Kind::invalid) << list;
            EXPECT_EQ(applied.line(), c.line) << list;
            EXPECT_EQ(applied.message(), c.message);
        }
    }
}

TEST_F(AnnotationFiles, ListConversionStopsAtABadLine) {
    annotation::ListOptions options;
    options.image_root = dir.string();
    // The second line has three fields. The conversion keeps only the lines before it and reports
    // the unpack error when run, after skipping the first line's missing image "a".
    annotation::ListConversion conversion("a b\nc d e\nf g\n", options);
    EXPECT_EQ(conversion.size(), 1u);  // the files after the bad line do not matter
    TableHost host;
    threads::PlainWaiter waiter;
    core::Status s = conversion.run(host, waiter);
    EXPECT_EQ(s.kind(), core::Kind::invalid);
    EXPECT_EQ(s.message(), "too many values to unpack (expected 2)");
    EXPECT_EQ(host.skipped_paths.size(), 1u);
}

// ---- COCO to VOC -----------------------------------------------------------------

TEST(CocoReader, PlainShapeOrDelegate) {
    // xmin -1 is clipped to 0. xmax is -1 + 20 = 19, clipped to width - 1 = 7. The height 6.5 is
    // not whole, so ymax, 2 + 9 = 11, is clipped to 5.5 and stays a double.
    core::Result<std::vector<annotation::VocDoc>> docs = annotation::read_coco_docs(
        R"({"categories": [{"id": 1, "name": "a"}], "images": [{"id": 3, "file_name": "x.png", "width": 8,)"
        R"( "height": 6.5}], "annotations": [{"image_id": 3, "category_id": 1, "bbox": [-1, 2, 20, 9]}]})");
    ASSERT_TRUE(docs.ok());
    ASSERT_EQ(docs->size(), 1u);
    const annotation::VocObject& o = (*docs)[0].objects.at(0);
    EXPECT_EQ(o.xmin.i, 0);
    EXPECT_EQ(o.xmax.i, 7);
    EXPECT_FALSE(o.ymax.is_int);
    EXPECT_EQ(o.ymax.d, 5.5);
    // Each text returns delegate rather than a fault: bad JSON, a byte order mark, no annotations
    // key, a NaN width, an id beyond 64 bits, and values at the 64-bit maximum whose sums would
    // overflow.
    for (const char* text : {
             "{not json", "\xef\xbb\xbf{}", R"({"categories": [], "images": []})",
             R"({"categories": [], "images": [{"id": 1, "file_name": "a", "width": NaN, "height": 1}], "annotations": []})",
             R"({"categories": [], "images": [{"id": 123456789012345678901, "file_name": "a", "width": 1, "height": 1}], "annotations": []})",
             R"({"categories": [{"id": 1, "name": "a"}], "images": [{"id": 1, "file_name": "a", "width": 9223372036854775807, "height": 1}], "annotations": [{"image_id": 1, "category_id": 1, "bbox": [9223372036854775807, 0, 1, 1]}]})",
         }) {
        EXPECT_EQ(annotation::read_coco_docs(text).status().kind(), core::Kind::delegate) << text;
    }
}

TEST(CocoReader, XmlFileNames) {
    // Ids are padded with zeros to 12 characters, a minus sign taking one of them, and longer
    // numbers are never cut.
    EXPECT_EQ(annotation::xml_file_name(7), "000000000007.xml");
    EXPECT_EQ(annotation::xml_file_name(-5), "-00000000005.xml");
    EXPECT_EQ(annotation::xml_file_name(1234567890123), "1234567890123.xml");
}

TEST_F(AnnotationFiles, GeneratedFilesAreReplacedWholeOrLeftAlone) {
    std::string path = put("a.xml", "same text");
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(annotation::write_generated_file(path, "same text").ok());
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Equal content leaves the file untouched, so its inode is unchanged.
    EXPECT_EQ(before.st_ino, after.st_ino);  // left as it was
    ASSERT_TRUE(annotation::write_generated_file(path, "sane text").ok());
    EXPECT_EQ(read("a.xml"), "sane text");
    // Shorter content leaves no tail of the old text, and names() shows no temporary file is left
    // behind.
    ASSERT_TRUE(annotation::write_generated_file(path, "shorter").ok());
    EXPECT_EQ(read("a.xml"), "shorter");
    EXPECT_EQ(names(), std::vector<std::string>{"a.xml"});
    core::Status missing_dir = annotation::write_generated_file((dir / "no" / "a.xml").string(), "x");
    EXPECT_EQ(missing_dir.err(), ENOENT);

    // A new name appears whole, never over a file already there.
    ASSERT_TRUE(files::write_new_file((dir / "b.xml").string(), "new text").ok());
    EXPECT_EQ(read("b.xml"), "new text");
    // write_new_file refuses an existing name with EEXIST and leaves that file's content as it
    // was.
    core::Status taken = files::write_new_file(path, "other");
    EXPECT_EQ(taken.err(), EEXIST);
    EXPECT_EQ(read("a.xml"), "shorter");
    EXPECT_EQ(files::write_new_file((dir / "no" / "b.xml").string(), "x").err(), ENOENT);
    EXPECT_EQ(names(), (std::vector<std::string>{"a.xml", "b.xml"}));
}

// A waiter that runs after_job(k) once the k-th job it waits for (from 0) has ended.
class WaiterBetweenSteps final : public threads::Waiter {
public:
    explicit WaiterBetweenSteps(std::function<void(int)> after_job) : after_job_(std::move(after_job)) {}

private:
    // Joins the job first and then calls the hook, so a test can change the disk between one job
    // and the next.
    core::Status wait_for_job(threads::ParallelJob& job, const threads::Progress&) override {
        core::Status s = job.join();
        after_job_(jobs_++);
        return s;
    }

    std::function<void(int)> after_job_;
    int jobs_ = 0;
};

// Enough images for several workers, one of them missing: the files before
// it are written, none after it, and the list stops there.
TEST_F(AnnotationFiles, MissingImageStopsTheXmlFiles) {
    // 300 images spread the work over several workers. Image 150 is never created, and the rest
    // hold "x", since the sizes come from the JSON.
    const int kImages = 300, kMissing = 150;
    std::string images, annotations;
    for (int id = 1; id <= kImages; ++id) {
        std::string name = std::to_string(id) + ".png";
        if (id != kMissing) put(name, "x");
        images += std::string(id > 1 ? ", " : "") + R"({"id": )" + std::to_string(id) + R"(, "file_name": ")" + name +
                  R"(", "width": 8, "height": 8})";
        annotations += std::string(id > 1 ? ", " : "") + R"({"image_id": )" + std::to_string(id) +
                       R"(, "category_id": 1, "bbox": [1, 1, 1, 1]})";
    }
    core::Result<std::vector<annotation::VocDoc>> docs = annotation::read_coco_docs(
        R"({"categories": [{"id": 1, "name": "a"}], "images": [)" + images + R"(], "annotations": [)" + annotations +
        "]}");
    ASSERT_TRUE(docs.ok());
    const std::filesystem::path out = dir / "o";
    threads::PlainWaiter waiter;
    {
        annotation::VocFilesWrite write(*docs, dir.string(), out.string(), "");
        // The first writer is destroyed at the end of this block, before the output directory is
        // created for the second one.
        EXPECT_EQ(write.run(waiter).status().err(), ENOENT);  // the output directory is missing
    }
    std::filesystem::create_directories(out);
    annotation::VocFilesWrite write(*docs, dir.string(), out.string(), "");
    core::Result<std::vector<std::string>> lines = write.run(waiter);
    EXPECT_EQ(lines.status().kind(), core::Kind::invalid);
    // The fault names the missing image's joined path.
    EXPECT_EQ(lines.status().path(), (dir / (std::to_string(kMissing) + ".png")).string());
    std::size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        // The names are zero-padded, so name order is id order: only the 149 files before image
        // 150 exist.
        EXPECT_LT(entry.path().filename().string(), annotation::xml_file_name(kMissing));
        ++written;
    }
    EXPECT_EQ(written, std::size_t(kMissing - 1));
}

// A failure at one file leaves the files before it written and none of the
// new files after it, as writing one file after the other would.
TEST_F(AnnotationFiles, FailureInTheMiddleLeavesThePrefix) {
    // Three records all point at a.png, ids 1 to 3, so every image opens.
    put("a.png", "x");
    core::Result<std::vector<annotation::VocDoc>> docs = annotation::read_coco_docs(
        R"({"categories": [{"id": 1, "name": "a"}], "images": [)"
        R"({"id": 1, "file_name": "a.png", "width": 8, "height": 8}, {"id": 2, "file_name": "a.png", "width": 8, "height": 8},)"
        R"( {"id": 3, "file_name": "a.png", "width": 8, "height": 8}], "annotations": [)"
        R"({"image_id": 1, "category_id": 1, "bbox": [1, 1, 1, 1]}, {"image_id": 2, "category_id": 1, "bbox": [1, 1, 1, 1]},)"
        R"( {"image_id": 3, "category_id": 1, "bbox": [1, 1, 1, 1]}]})");
    ASSERT_TRUE(docs.ok());
    std::filesystem::create_directories(dir / "o");
    annotation::VocFilesWrite write(*docs, dir.string(), (dir / "o").string(), "");
    bool third_created = false;
    // Job 0 ends after the check and job 1 after the files are created but before they are
    // committed. A directory put at file 2's name makes the commit fail with EISDIR, so file 1
    // stays while file 3, though created, is removed.
    WaiterBetweenSteps waiter([&](int job) {
        // After the check, the second name is taken by a directory: it cannot be written.
        if (job == 0) std::filesystem::create_directories(dir / "o" / "000000000002.xml");
        // After the creation, before the commit.
        if (job == 1) third_created = std::filesystem::exists(dir / "o" / "000000000003.xml");
    });
    core::Result<std::vector<std::string>> lines = write.run(waiter);
    EXPECT_TRUE(third_created);
    EXPECT_EQ(lines.status().kind(), core::Kind::os_error);
    EXPECT_EQ(lines.status().err(), EISDIR);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "o" / "000000000001.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir / "o" / "000000000003.xml"));
}

// A COCO file larger than the file size limit (write fails with EFBIG, as on
// a full disk): the status says so and the earlier file stays as it was.
TEST_F(AnnotationFiles, FailedJsonWriteKeepsTheEarlierFile) {
    std::string path = put("coco.json", "earlier");
    // 20000 default annotations make the document pass the 1 MiB limit set below.
    std::vector<annotation::CocoAnnotation> annotations(20000);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process;
    // the limit and the handler are restored before the checks.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    core::Status s = annotation::write_coco_json(path, 1, {}, annotations, {});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(s.kind(), core::Kind::os_error);
    EXPECT_EQ(s.err(), EFBIG);
    EXPECT_EQ(s.path(), path);
    EXPECT_EQ(read("coco.json"), "earlier");
    EXPECT_EQ(names(), std::vector<std::string>{"coco.json"});
    ASSERT_TRUE(annotation::write_coco_json(path, 0, {}, {}, {{1, "caf\xc3\xa9"}}).ok());
    EXPECT_EQ(read("coco.json"),
              "{\"info\": \"info\", \"licenses\": \"merrowin\", \"image_nums\": 0, \"images\": [], "
              "\"annotations\": [], \"categories\": [{\"id\": 1, \"name\": \"caf\\u00e9\"}]}");
}
