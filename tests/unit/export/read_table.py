"""Reads an exported table back with independent readers and writes its cells, one line per
table line, cells separated by a tab, a line break inside a cell written as a backslash and
"n". Usage: read_table.py xlsx|html INPUT OUTPUT. Writes OUTPUT only when the file parsed."""
import sys
import xml.etree.ElementTree as ElementTree


def cell_text(element):
    parts = [element.text or ""]
    for child in element:
        parts.append("\n" if child.tag.endswith("}br") else cell_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


def read_html(path):
    root = ElementTree.parse(path).getroot()
    lines = []
    for row in root.iter():
        if row.tag.endswith("}tr"):
            lines.append([cell_text(cell) for cell in row if cell.tag.endswith(("}td", "}th"))])
    return lines


def read_xlsx(path):
    import openpyxl
    # Opened as a stream: openpyxl judges a named file by its extension, and the XLS command
    # writes this kind of workbook under ".xls" too.
    with open(path, "rb") as stream:
        book = openpyxl.load_workbook(stream)
        sheet = book.worksheets[0]
    lines = [[sheet.title]]
    for row in sheet.iter_rows(values_only=True):
        lines.append(["" if value is None else str(value) for value in row])
    return lines


def main():
    kind, source, target = sys.argv[1:4]
    lines = read_html(source) if kind == "html" else read_xlsx(source)
    text = "".join("\t".join(cell.replace("\n", "\\n") for cell in line) + "\n" for line in lines)
    with open(target, "w", encoding="utf-8") as out:
        out.write(text)


main()
