#!/usr/bin/python3
"""Writes the workbooks the reader tests open: one table in .xlsx (XlsxWriter, laid out as
the common spreadsheet programs write it), .ods (written as OpenDocument XML by hand) and
.xls (xlwt). Run from anywhere; writes beside itself."""
import os
import zipfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))

# Sheets in workbook order; None is an empty cell, an int a number cell.
SHEETS = [
    ("Объекты", [
        ["Наименование", "Порты", "Примечание"],
        ["ПС Северная", "порт 20000 канал 30000", None],
        [None, None, None],
        ["  ТП-12 ввод 2 ", 20001, "ёЁ №5"],
        ["Счётчик", None, "только третья"],
    ]),
    ("Объекты_old", [["старое"], ["1"]]),
    ("Лист(2)", [["скобки"]]),
    ("Лист 1", [["Заголовок"], ["a"], ["b"]]),
]


def write_xlsx(path):
    import xlsxwriter
    book = xlsxwriter.Workbook(path)
    for name, rows in SHEETS:
        sheet = book.add_worksheet(name)
        for r, row in enumerate(rows):
            for c, value in enumerate(row):
                if value is not None:
                    sheet.write(r, c, value)
    book.close()


def write_xls(path):
    import xlwt
    book = xlwt.Workbook(encoding="utf-8")
    for name, rows in SHEETS:
        sheet = book.add_sheet(name)
        for r, row in enumerate(rows):
            for c, value in enumerate(row):
                if value is not None:
                    sheet.write(r, c, value)
    book.save(path)


def ods_cell(value):
    if value is None:
        return "<table:table-cell/>"
    if isinstance(value, int):
        return ('<table:table-cell office:value-type="float" office:value="%d">'
                "<text:p>%d</text:p></table:table-cell>" % (value, value))
    return ('<table:table-cell office:value-type="string"><text:p>%s</text:p>'
            "</table:table-cell>" % escape(value))


def write_ods(path):
    tables = []
    for name, rows in SHEETS:
        body = "".join("<table:table-row>%s</table:table-row>" % "".join(map(ods_cell, row))
                       for row in rows)
        tables.append('<table:table table:name="%s">%s</table:table>' % (escape(name), body))
    content = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
        ' xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"'
        ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
        "<office:body><office:spreadsheet>%s</office:spreadsheet></office:body>"
        "</office:document-content>" % "".join(tables))
    manifest = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"'
        ' manifest:version="1.2">'
        '<manifest:file-entry manifest:full-path="/" manifest:version="1.2"'
        ' manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
        '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
        "</manifest:manifest>")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet",
                   compress_type=zipfile.ZIP_STORED)
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("META-INF/manifest.xml", manifest, compress_type=zipfile.ZIP_DEFLATED)


# The import modules' workbooks: connections for the configuration import, notes for the
# notes import.
CONNECTIONS = [
    ("Подключения", [
        ["Наименование", "Порты"],
        ["Ввод 1", "порт 21001 канал 31001"],
        ["Ввод 2", "порт 21002 канал 21002"],
        ["Телефон", "+7 916 000 00 00"],
        ["Ввод 3", "порт 900 канал 31003"],
        ["Ввод 4", "порт 21004"],
    ]),
    ("Подключения_old", [["Наименование", "Порты"], ["старый", "порт 1 канал 2"]]),
]

NOTES = [
    ("Описания", [
        ["№", "Шлюз №", "ID", "Описание", "Примечание"],
        [1, "1000000a", "ICCID 1", "Описание длиной в 25 букв", "П" * 120],
        [2, "# снят", "ICCID 2", "не грузить", "не грузить"],
        [3, "FFFFFFFF", "ICCID 3", "Нет такого", "нигде"],
        [4, "1000000B", "ICCID 4", "Короткое", ""],
    ]),
    ("Снятые", [
        ["№", "Шлюз №", "ID", "Описание", "Примечание"],
        [1, "# 10000001", "ICCID 1", "снят", "снят"],
    ]),
]


def write_named_xlsx(path, sheets):
    import xlsxwriter
    book = xlsxwriter.Workbook(path)
    for name, rows in sheets:
        sheet = book.add_worksheet(name)
        for r, row in enumerate(rows):
            for c, value in enumerate(row):
                if value is not None:
                    sheet.write(r, c, value)
    book.close()


# One table of texts, numbers, dates and times as three programs write it: openpyxl (what
# pandas writes through; inline strings, absolute part names, dates as styled numbers),
# XlsxWriter (shared strings), and LibreOffice converting openpyxl's file to .xlsx, .ods
# and .xls. Every one must read as the same cells.
def typed_rows():
    import datetime
    return [
        ["Наименование", "Порт", "Дата", "Время", "Доля", "Флаг"],
        ["ПС Северная", 20000, datetime.date(2024, 3, 5),
         datetime.datetime(2024, 3, 5, 12, 30, 15), 1.5, True],
        ["ТП-12 ёЁ №5", 20001, datetime.date(1999, 12, 31),
         datetime.datetime(2000, 1, 1, 0, 0, 1), -0.25, False],
    ]


def write_typed_openpyxl(path):
    import openpyxl
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Объекты"
    for row in typed_rows():
        sheet.append(row)
    # openpyxl gives a date-only cell a date-and-time format; the date alone is meant.
    for row in sheet.iter_rows(min_row=2, min_col=3, max_col=3):
        row[0].number_format = "yyyy-mm-dd"
    book.create_sheet("Лист_служебный").append(["служебный"])
    book.save(path)


def write_typed_xlsxwriter(path):
    import xlsxwriter
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Объекты")
    date = book.add_format({"num_format": "dd.mm.yyyy"})
    stamp = book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
    for r, row in enumerate(typed_rows()):
        for c, value in enumerate(row):
            if c == 3 and r > 0:
                sheet.write_datetime(r, c, value, stamp)
            elif c == 2 and r > 0:
                sheet.write_datetime(r, c, value, date)
            else:
                sheet.write(r, c, value)
    book.add_worksheet("Лист_служебный").write(0, 0, "служебный")
    book.close()


def write_typed_libreoffice(source):
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as out:
        for kind, filter_name in (("xlsx", "Calc MS Excel 2007 XML"), ("ods", "calc8"),
                                  ("xls", "MS Excel 97")):
            subprocess.run(["soffice", "--headless", "-env:UserInstallation=file://" + out,
                            "--convert-to", kind + ":" + filter_name, "--outdir", out, source],
                           check=True, stdout=subprocess.DEVNULL)
            base = os.path.splitext(os.path.basename(source))[0]
            os.replace(os.path.join(out, base + "." + kind),
                       os.path.join(HERE, "typed_libreoffice." + kind))


# A sheet whose cells all lie right of the columns the modules read, and a workbook whose
# sheets are all left off the list.
def write_edge_cases():
    import xlsxwriter
    book = xlsxwriter.Workbook(os.path.join(HERE, "beyond_columns.xlsx"))
    book.add_worksheet("Справа").write(0, 20, "только в столбце U")
    book.add_worksheet("Слева").write(0, 0, "в столбце A")
    book.close()
    book = xlsxwriter.Workbook(os.path.join(HERE, "unoffered.xlsx"))
    book.add_worksheet("Объекты_old").write(0, 0, "старое")
    book.add_worksheet("Лист(2)").write(0, 0, "копия")
    book.close()


# A workbook whose second sheet's part ends inside a tag: that sheet cannot be read, the
# first one still can.
def write_cut_sheet():
    import io
    import xlsxwriter
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    book.add_worksheet("Целый").write(0, 0, "прочитан")
    book.add_worksheet("Обрезанный").write(0, 0, "не прочитан")
    book.close()
    source = zipfile.ZipFile(io.BytesIO(buffer.getvalue()))
    with zipfile.ZipFile(os.path.join(HERE, "cut_sheet.xlsx"), "w", zipfile.ZIP_DEFLATED) as z:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename == "xl/worksheets/sheet2.xml":
                data = data[:data.index(b'<row r="1"') + len(b'<row r="1"')]
            z.writestr(item, data)


# Workbooks with an entry that claims, in the zip's directory, to unpack to 300 MiB (its
# data is a few hundred bytes): the claim is refused before anything is allocated. In the
# .xlsx only the second sheet's part claims it; in the .ods the content every sheet is in.
def claim_300_mib(data, name):
    import struct
    at = data.rfind(b"PK\x01\x02")
    while at >= 0:
        name_length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + name_length] == name:
            struct.pack_into("<I", data, at + 24, 300 << 20)
            return
        at = data.rfind(b"PK\x01\x02", 0, at)
    raise ValueError(name)


def write_swollen_sheet():
    import io
    import xlsxwriter
    buffer = io.BytesIO()
    book = xlsxwriter.Workbook(buffer)
    book.add_worksheet("Целый").write(0, 0, "прочитан")
    book.add_worksheet("Раздутый").write(0, 0, "не прочитан")
    book.close()
    data = bytearray(buffer.getvalue())
    claim_300_mib(data, b"xl/worksheets/sheet2.xml")
    with open(os.path.join(HERE, "swollen_sheet.xlsx"), "wb") as out:
        out.write(bytes(data))
    with open(os.path.join(HERE, "objects.ods"), "rb") as source:
        data = bytearray(source.read())
    claim_300_mib(data, b"content.xml")
    with open(os.path.join(HERE, "swollen_content.ods"), "wb") as out:
        out.write(bytes(data))


def write_all():
    write_named_xlsx(os.path.join(HERE, "connections.xlsx"), CONNECTIONS)
    write_named_xlsx(os.path.join(HERE, "notes.xlsx"), NOTES)
    write_xlsx(os.path.join(HERE, "objects.xlsx"))
    write_ods(os.path.join(HERE, "objects.ods"))
    write_xls(os.path.join(HERE, "objects.xls"))
    write_typed()
    write_edge_cases()
    write_cut_sheet()
    write_swollen_sheet()


def write_typed():
    write_typed_openpyxl(os.path.join(HERE, "typed_openpyxl.xlsx"))
    write_typed_xlsxwriter(os.path.join(HERE, "typed_xlsxwriter.xlsx"))
    write_typed_libreoffice(os.path.join(HERE, "typed_openpyxl.xlsx"))


# With no argument every workbook is written again; "typed", "edges", "cut" or "swollen"
# writes only those.
if __name__ == "__main__":
    import sys
    groups = {"typed": write_typed, "edges": write_edge_cases, "cut": write_cut_sheet,
              "swollen": write_swollen_sheet}
    for group in sys.argv[1:] or ["all"]:
        groups.get(group, write_all)()
