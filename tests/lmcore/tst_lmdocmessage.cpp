// The document messages: bytes equal to what protoc encodes from the same
// values in text form, the parse rules of the schema and the data-stream
// framing shared by the value types.
#include <QtTest>
#include <lmcore/lmdocnavstack.h>
#include <lmcore/lmdocrange.h>
#include <lmcore/lmdocviewport.h>
#include <lmcore/lmlinkdest.h>
#include "lmdocmessage.pb.h"

#include <google/protobuf/descriptor.h>

namespace {

// Fills a protobuf message through the value type's own serialize(). On failure it returns a
// marker text, which can never equal the protoc output and shows up in the failing comparison.
template<typename Msg, typename T>
QByteArray encode(const T &value)
{
    Msg msg;
    value.serialize(msg);
    std::string out;
    if (!msg.SerializeToString(&out))
        return "serialize failed";
    return QByteArray::fromStdString(out);
}

// For messages built field by field, with no value type involved.
QByteArray encodeMsg(const google::protobuf::MessageLite &msg)
{
    return QByteArray::fromStdString(msg.SerializeAsString());
}

// A string literal of protobuf's text format; every byte outside printable
// ASCII as an octal escape.
QByteArray textString(const QString &s)
{
    // Builds a quoted literal that protoc's text parser reads back to the same bytes. For example,
    // byte 0xc3 becomes \303 and a double quote (0x22) becomes \042.
    QByteArray out = "\"";
    for (char c : s.toUtf8()) {
        // Going through uchar keeps bytes of 0x80 and above positive, so the range test and the
        // octal number come out right.
        const uchar u = uchar(c);
        if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\')
            out += c;
        else
            out += '\\' + QByteArray::number(u, 8).rightJustified(3, '0');
    }
    return out + '"';
}

// The bytes protoc encodes from the text form of a message of the schema.
QByteArray protocEncode(const QByteArray &type, const QByteArray &text)
{
    QProcess protoc;
    // protoc reads the text form on stdin and writes the binary encoding of the named message type
    // to stdout. The proto path points at the source schema, not the generated code.
    protoc.start(QStringLiteral(LM_PROTOC),
                 {QStringLiteral("--encode=") + QString::fromLatin1(type),
                  QStringLiteral("--proto_path=" LM_SOURCE_DIR "/lmcore/message"),
                  QStringLiteral("lmdocmessage.proto")});
    // Each failure returns a descriptive text instead of bytes, so the hex comparison in
    // matchesProtoc shows the reason.
    if (!protoc.waitForStarted(10000))
        return "protoc did not start";
    protoc.write(text);
    protoc.closeWriteChannel();
    // A non-zero exit covers text that does not parse against the schema; stderr is attached to
    // the returned text.
    if (!protoc.waitForFinished(20000) || protoc.exitStatus() != QProcess::NormalExit
        || protoc.exitCode() != 0)
        return "protoc failed: " + protoc.readAllStandardError();
    return protoc.readAllStandardOutput();
}

// Non-ASCII text, so the UTF-8 handling of string fields and the octal escapes in textString are
// exercised.
const QString kUmlauts = QString::fromUtf8("Kapitel \xc3\xa4\xc3\xb6\xc3\xbc \xe4\xb8\xad \xf0\x9f\x93\x96");

// A fresh stream uses QDataStream's default big-endian byte order; streamFraming relies on that.
QByteArray streamBytes(const std::function<void(QDataStream &)> &write)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    write(out);
    return data;
}

} // namespace

class TestLmDocMessage : public QObject
{
    Q_OBJECT
private slots:
    // The registered schema: its file name, no package, and every message's
    // fields by number, label and type, in declaration order. Stored annotation
    // data and saved view states depend on these.
    void schema()
    {
        using google::protobuf::FieldDescriptor;
        // The generated pool holds the schema that the compiled messages were built from, not the
        // .proto file on disk.
        const google::protobuf::FileDescriptor *file =
                google::protobuf::DescriptorPool::generated_pool()->FindFileByName("lmdocmessage.proto");
        QVERIFY(file);
        QCOMPARE(QByteArray::fromStdString(file->package()), QByteArray());
        QCOMPARE(file->dependency_count(), 0);
        QCOMPARE(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);

        QStringList fields;
        for (int m = 0; m < file->message_type_count(); ++m) {
            const google::protobuf::Descriptor *msg = file->message_type(m);
            QStringList parts;
            for (int f = 0; f < msg->field_count(); ++f) {
                const FieldDescriptor *fd = msg->field(f);
                // A declared default would change what a reader sees for an absent field, so none
                // is allowed.
                QVERIFY(!fd->has_default_value());
                QString type = QString::fromLatin1(fd->type_name());
                // Message-typed fields are listed by full message name instead of the generic type
                // name "message".
                if (fd->message_type())
                    type = QString::fromStdString(fd->message_type()->full_name());
                parts << QStringLiteral("%1 %2 %3 %4")
                                 .arg(fd->number())
                                 .arg(QString::fromStdString(fd->name()),
                                      fd->is_repeated() ? QStringLiteral("repeated")
                                                        : fd->is_required() ? QStringLiteral("required")
                                                                            : QStringLiteral("optional"),
                                      type);
            }
            fields << QString::fromStdString(msg->full_name()) + QStringLiteral(": ")
                            + parts.join(QStringLiteral(", "));
        }
        // One entry per message, in file order. Renumbering, retyping, reordering or adding a
        // field changes the list and fails the test.
        const QStringList expected = {
            "LmBookInfoMsg: 1 uuid optional string, 2 usn optional int32, 3 name optional string, "
            "4 notes optional string",
            "LmLinkDestMsg: 1 type optional int32, 2 page optional int32, 3 x optional float, "
            "4 y optional float, 5 zoom optional float, 6 uri optional string",
            "LmDocRangeMsg: 1 type optional int32, 2 begin_page optional int32, 3 begin_offset optional int32, "
            "4 begin_x optional float, 5 begin_y optional float, 6 end_page optional int32, "
            "7 end_offset optional int32, 8 end_x optional float, 9 end_y optional float, "
            "10 url optional string, 11 begins optional string, 12 ends optional string",
            "LmDocViewportMsg: 1 range optional LmDocRangeMsg, 2 scale optional float, "
            "3 rotation optional int32, 4 continuous optional bool, 5 layout_mode optional int32, "
            "6 sizing_mode optional int32",
            "LmAnnotationMsg: 1 type optional int32, 2 name optional string, 3 range optional LmDocRangeMsg, "
            "4 created optional int64, 5 children repeated LmAnnotationMsg",
            "LmAnnotationsMsg: 1 version optional int32, 2 annotations repeated LmAnnotationMsg",
            "LmDocNavItemMsg: 1 text optional string, 2 range optional LmDocRangeMsg, "
            "3 current_page optional int32",
            "LmDocNavStackMsg: 1 current optional int32, 2 items repeated LmDocNavItemMsg",
        };
        QCOMPARE(fields, expected);
    }

    void matchesProtoc_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("text");

        // A null range still writes type 0: proto2 writes each set field, even one with a zero
        // value.
        QTest::newRow("null range") << QByteArray("LmDocRangeMsg") << encode<LmDocRangeMsg>(LmDocRange())
                                    << QByteArray("type: 0");
        QTest::newRow("text range")
                << QByteArray("LmDocRangeMsg")
                << encode<LmDocRangeMsg>(LmDocRange(LmDocPoint(3, 5), LmDocPoint(4, 9)))
                << QByteArray("type: 1 begin_page: 3 begin_offset: 5 end_page: 4 end_offset: 9");
        // A -1 offset goes through int32 varint encoding as a ten-byte sign-extended value, the
        // same as protoc writes for it.
        QTest::newRow("text range, no character")
                << QByteArray("LmDocRangeMsg")
                << encode<LmDocRangeMsg>(LmDocRange(LmDocPoint(0, -1), LmDocPoint(1, -1)))
                << QByteArray("type: 1 begin_page: 0 begin_offset: -1 end_page: 1 end_offset: -1");
        // Coordinates are narrowed to float: 0.1 and 0.001 are not exact.
        QTest::newRow("geometric range")
                << QByteArray("LmDocRangeMsg")
                << encode<LmDocRangeMsg>(LmDocRange(LmDocPoint(2, 0.1, 2.5), LmDocPoint(2, 100.75, 0.001)))
                << QByteArray("type: 2 begin_page: 2 begin_x: 0.1 begin_y: 2.5 end_page: 2 "
                              "end_x: 100.75 end_y: 0.001");
        QTest::newRow("url range")
                << QByteArray("LmDocRangeMsg")
                << encode<LmDocRangeMsg>(LmDocRange(QStringLiteral("OEBPS/ch1.xhtml"),
                                                    QStringLiteral("/4/2:0"), kUmlauts))
                << QByteArray("type: 3 url: \"OEBPS/ch1.xhtml\" begins: \"/4/2:0\" ends: ")
                        + textString(kUmlauts);

        // A null link sets no field at all and encodes to zero bytes, matching the empty text.
        QTest::newRow("null link") << QByteArray("LmLinkDestMsg") << encode<LmLinkDestMsg>(LmLinkDest())
                                   << QByteArray("");
        QTest::newRow("goto link")
                << QByteArray("LmLinkDestMsg")
                << encode<LmLinkDestMsg>(LmLinkDest(7, QPointF(12.5, 0.3), 1.5))
                << QByteArray("type: 1 page: 7 x: 12.5 y: 0.3 zoom: 1.5");
        // The URI mixes ASCII with non-ASCII text, so one string field holds both plain and
        // escaped bytes.
        QTest::newRow("uri link") << QByteArray("LmLinkDestMsg")
                                  << encode<LmLinkDestMsg>(LmLinkDest(QStringLiteral("https://example.org/") + kUmlauts))
                                  << QByteArray("type: 2 uri: ")
                        + textString(QStringLiteral("https://example.org/") + kUmlauts);

        QTest::newRow("viewport")
                << QByteArray("LmDocViewportMsg")
                << encode<LmDocViewportMsg>(LmDocViewport(LmDocRange(LmDocPoint(1, 0), LmDocPoint(2, 7)),
                                                          1.25, 270, true, 1, 2))
                << QByteArray("range { type: 1 begin_page: 1 begin_offset: 0 end_page: 2 end_offset: 7 } "
                              "scale: 1.25 rotation: 270 continuous: true layout_mode: 1 sizing_mode: 2");
        // Zero and false values are still written, so a reader can tell a stored zero from an
        // absent field.
        QTest::newRow("viewport, defaults written")
                << QByteArray("LmDocViewportMsg")
                << encode<LmDocViewportMsg>(LmDocViewport(LmDocRange("a", "b", "c"), 0.1, 0, false, 0, 0))
                << QByteArray("range { type: 3 url: \"a\" begins: \"b\" ends: \"c\" } "
                              "scale: 0.1 rotation: 0 continuous: false layout_mode: 0 sizing_mode: 0");
        // With a null range, only the range is written; scale, rotation and the modes are left out
        // even though they were given.
        QTest::newRow("viewport, null range")
                << QByteArray("LmDocViewportMsg")
                << encode<LmDocViewportMsg>(LmDocViewport(LmDocRange(), 1.5, 90, true, 1, 1))
                << QByteArray("range { type: 0 }");

        // The end x of 0.0 is still written, as "end_x: 0", once the range is geometric.
        LmDocNavItem item(LmDocRange(LmDocPoint(4, 1.5, 3.0), LmDocPoint(5, 0.0, 7.0)), 4, kUmlauts);
        QTest::newRow("navigation item")
                << QByteArray("LmDocNavItemMsg") << encode<LmDocNavItemMsg>(item)
                << QByteArray("text: ") + textString(kUmlauts)
                        + " range { type: 2 begin_page: 4 begin_x: 1.5 begin_y: 3 end_page: 5 end_x: 0 end_y: 7 }"
                          " current_page: 4";

        // Appending moves the current index to the new item; the back() call then moves it to 0,
        // which is what gets written.
        LmDocNavStack stack;
        stack.append(LmDocNavItem(LmDocRange(LmDocPoint(0, 2), LmDocPoint(0, 9)), 0, "A"));
        // An item built with no text is written with an empty text field, not without one.
        stack.append(LmDocNavItem(LmDocRange(), -1));
        stack.back();
        QTest::newRow("navigation stack")
                << QByteArray("LmDocNavStackMsg") << encode<LmDocNavStackMsg>(stack)
                << QByteArray("current: 0 "
                              "items { text: \"A\" range { type: 1 begin_page: 0 begin_offset: 2 end_page: 0 "
                              "end_offset: 9 } current_page: 0 } "
                              "items { text: \"\" range { type: 0 } current_page: -1 }");
        // An empty stack writes current as -1 and no items.
        LmDocNavStack empty;
        QTest::newRow("empty navigation stack")
                << QByteArray("LmDocNavStackMsg") << encode<LmDocNavStackMsg>(empty)
                << QByteArray("current: -1");

        // Messages whose mapping lives with the library objects: the schema alone.
        LmAnnotationsMsg annots;
        // Built straight from the schema: a versioned list whose first annotation nests two levels
        // of children, followed by a second annotation with only a type.
        annots.set_version(3);
        LmAnnotationMsg *top = annots.add_annotations();
        top->set_type(2);
        top->set_name(kUmlauts.toStdString());
        top->mutable_range()->set_type(1);
        top->mutable_range()->set_end_offset(12);
        // A 64-bit field, so a value larger than int32 is checked against protoc.
        top->set_created(1765700000123LL);
        LmAnnotationMsg *child = top->add_children();
        child->set_type(1);
        child->add_children()->set_name("leaf");
        annots.add_annotations()->set_type(4);
        QTest::newRow("annotations")
                << QByteArray("LmAnnotationsMsg") << encodeMsg(annots)
                << QByteArray("version: 3 annotations { type: 2 name: ") + textString(kUmlauts)
                        + " range { type: 1 end_offset: 12 } created: 1765700000123"
                          " children { type: 1 children { name: \"leaf\" } } }"
                          " annotations { type: 4 }";
        LmBookInfoMsg book;
        book.set_uuid("2b7e1516-28ae-4d2a-a6ab-f7158809cf4f");
        book.set_usn(-5);
        book.set_name("n");
        // Setting an empty string still marks the field present, so notes is written with zero
        // length.
        book.set_notes("");
        QTest::newRow("book info")
                << QByteArray("LmBookInfoMsg") << encodeMsg(book)
                << QByteArray("uuid: \"2b7e1516-28ae-4d2a-a6ab-f7158809cf4f\" usn: -5 name: \"n\" notes: \"\"");
    }

    void matchesProtoc()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, text);
        // Compared as hex, so a byte mismatch or one of the failure texts is readable in the test
        // output.
        QCOMPARE(bytes.toHex(), protocEncode(type, text).toHex());
    }

    // Data-stream form: a 32-bit length and the message bytes, nothing else.
    void streamFraming()
    {
        const LmDocRange range(LmDocPoint(3, 5), LmDocPoint(4, 9));
        const QByteArray msg = encode<LmDocRangeMsg>(range);
        // QDataStream writes a byte array as a 32-bit length followed by the bytes. Each message
        // here is under 256 bytes, so the length is three zero bytes and then the size.
        QCOMPARE(streamBytes([&](QDataStream &s) { s << range; }),
                 QByteArray::fromHex("000000") + char(msg.size()) + msg);

        const LmLinkDest dest(2, QPointF(1, 2), 0.5);
        const QByteArray destMsg = encode<LmLinkDestMsg>(dest);
        QCOMPARE(streamBytes([&](QDataStream &s) { s << dest; }),
                 QByteArray::fromHex("000000") + char(destMsg.size()) + destMsg);

        const LmDocViewport viewport(range, 2.0, 90, true, 0, 1);
        const QByteArray vpMsg = encode<LmDocViewportMsg>(viewport);
        QCOMPARE(streamBytes([&](QDataStream &s) { s << viewport; }),
                 QByteArray::fromHex("000000") + char(vpMsg.size()) + vpMsg);

        // An empty message is an empty (not a null) byte array.
        QCOMPARE(streamBytes([](QDataStream &s) { s << LmLinkDest(); }).toHex(), QByteArray("00000000"));

        // The stream's byte order applies to the length.
        QByteArray little;
        {
            // The block closes the stream before the data is compared.
            QDataStream s(&little, QIODevice::WriteOnly);
            s.setByteOrder(QDataStream::LittleEndian);
            s << range;
        }
        // In little-endian order the size byte comes first and the three zero bytes follow; the
        // message bytes are unchanged.
        QCOMPARE(little, char(msg.size()) + QByteArray::fromHex("000000") + msg);
        QDataStream in(little);
        in.setByteOrder(QDataStream::LittleEndian);
        LmDocRange back;
        in >> back;
        // Reading with the same byte order gives back the original range.
        QCOMPARE(back, range);
    }

    void parseRules()
    {
        // An empty array: every field absent, a null range.
        LmDocRangeMsg rangeMsg;
        // An empty input is a valid message with every field absent.
        QVERIFY(rangeMsg.ParseFromArray("", 0));
        QVERIFY(!rangeMsg.has_type());
        LmDocRange range(QStringLiteral("u"), QStringLiteral("b"), QStringLiteral("e"));
        // Deserializing a message without a type replaces the url range with a null range and
        // still reports success.
        QVERIFY(range.deserialize(rangeMsg));
        QVERIFY(range.isNull());

        // Unknown field numbers and known numbers with another wire type are skipped.
        const QByteArray skipped = QByteArray::fromHex("08 01 10 03 18 05"   // type 1, pages and offset
                                                       "f8 01 2a"             // field 31, varint
                                                       "3a 02 68 69"          // end_offset as bytes
                                                       "20 04");              // begin_x as varint
        // Trace: 08 01, 10 03 and 18 05 set type, begin_page and begin_offset. Tag f8 01 is varint
        // 248, which is field 31 with wire type 0, and its value is 2a. 3a is field 7 with
        // length-delimited type, carrying two bytes. 20 is field 4 as a varint, though begin_x is
        // fixed32.
        QVERIFY(rangeMsg.ParseFromArray(skipped.constData(), skipped.size()));
        QCOMPARE(rangeMsg.type(), 1);
        QCOMPARE(rangeMsg.begin_offset(), 5);
        // A wire-type mismatch does not set the field; the parser skips it and parsing still
        // succeeds.
        QVERIFY(!rangeMsg.has_end_offset());
        QVERIFY(!rangeMsg.has_begin_x());

        // Annotation data with a version and a tree three levels deep.
        LmAnnotationsMsg annots;
        annots.set_version(7);
        LmAnnotationMsg *a = annots.add_annotations();
        a->set_name("1");
        a = a->add_children();
        a->set_name("2");
        a = a->add_children();
        a->set_name("3");
        a->mutable_range()->set_type(3);
        a->mutable_range()->set_url(kUmlauts.toStdString());
        const std::string bytes = annots.SerializeAsString();
        LmAnnotationsMsg parsed;
        // The whole tree is serialized and parsed back, so the nested children and the non-ASCII
        // url must come through.
        QVERIFY(parsed.ParseFromString(bytes));
        QCOMPARE(parsed.version(), 7);
        QCOMPARE(parsed.annotations_size(), 1);
        const LmAnnotationMsg &leaf = parsed.annotations(0).children(0).children(0);
        QCOMPARE(QByteArray::fromStdString(leaf.name()), QByteArray("3"));
        QCOMPARE(QString::fromStdString(leaf.range().url()), kUmlauts);
        QCOMPARE(leaf.children_size(), 0);
    }

    // Bytes that do not parse leave every value type unchanged.
    void badBytesLeaveValuesUnchanged_data()
    {
        QTest::addColumn<QByteArray>("payload");
        // Tag 08 is field 1 as a varint, with no value byte after it.
        QTest::newRow("truncated varint") << QByteArray::fromHex("08");
        // 25 is field 4 as fixed32, and only two of its four bytes follow.
        QTest::newRow("truncated fixed32") << QByteArray::fromHex("08 02 25 00 00");
        // 52 is field 10 as length-delimited with length 5, but only two bytes follow.
        QTest::newRow("length past end") << QByteArray::fromHex("52 05 61 62");
        // A tag of 00 means field number 0, which protobuf rejects.
        QTest::newRow("field number 0") << QByteArray::fromHex("00 01");
        // The low three bits of 0f are 7, which is not a wire type.
        QTest::newRow("invalid wire type") << QByteArray::fromHex("0f 01");
        // 0c is an end-group tag for field 1 with no group open.
        QTest::newRow("end group without start") << QByteArray::fromHex("0c");
    }

    void badBytesLeaveValuesUnchanged()
    {
        QFETCH(QByteArray, payload);
        QByteArray data;
        {
            QDataStream out(&data, QIODevice::WriteOnly);
            // The same payload is written three times, once for each value read below. The
            // trailing 77 shows where the stream stopped.
            out << payload << payload << payload << qint32(77);
        }
        const LmDocRange range(QStringLiteral("u"), QStringLiteral("b"), QStringLiteral("e"));
        const LmLinkDest dest(3, QPointF(4, 5), 2);
        const LmDocViewport viewport(LmDocRange(LmDocPoint(1, 1), LmDocPoint(1, 4)), 1.5, 90, true, 1, 1);
        LmDocRange r = range;
        LmLinkDest d = dest;
        LmDocViewport v = viewport;
        // Each operator reads one length-prefixed array, fails to parse it and leaves its target
        // as it was.
        QDataStream in(data);
        in >> r >> d >> v;
        QCOMPARE(r, range);
        // The link destination is compared field by field.
        QCOMPARE(d.type(), dest.type());
        QCOMPARE(d.page(), dest.page());
        QCOMPARE(d.point(), dest.point());
        QCOMPARE(v, viewport);
        // The operators consumed one byte array each and left the status alone.
        QCOMPARE(in.status(), QDataStream::Ok);
        // Reading 77 here proves each operator consumed exactly one array, no more and no less.
        qint32 tail = 0;
        in >> tail;
        QCOMPARE(tail, 77);
    }

    void truncatedStreamLeavesValuesUnchanged()
    {
        const LmDocRange range(LmDocPoint(2, 1.0, 2.0), LmDocPoint(2, 3.0, 4.0));
        // A null range encodes as two bytes (type 0), so the framed form is a 4-byte length plus 2
        // bytes, 6 in all.
        QByteArray data = streamBytes([&](QDataStream &s) { s << LmDocRange(); });
        QCOMPARE(data.size(), 6);
        // Every cut from 0 to 5 bytes ends inside the length or the payload. The read must fail,
        // mark the stream status and keep the old value.
        for (int cut = 0; cut < data.size(); ++cut) {
            LmDocRange r = range;
            QDataStream in(data.left(cut));
            in >> r;
            QCOMPARE(r, range);
            QVERIFY(in.status() != QDataStream::Ok);
        }
        LmDocRange r = range;
        QDataStream in(data);
        in >> r;
        // The complete bytes overwrite the geometric range with a null range.
        QVERIFY(r.isNull());
    }
};

// A core application without GUI is enough, since only data types and a child process are used.
QTEST_GUILESS_MAIN(TestLmDocMessage)
#include "tst_lmdocmessage.moc"
