#!/usr/bin/env python3
"""The MIME tree of each message file as Python's email package reads it.

For every file given, prints "== <file>" and then one line per part in
pre-order:

    <position>\t<content type>\t<subparts>\t<file name>\t<decoded size>

The position is "" for the message and "1.2" for the second subpart of the
first subpart; the content type is lower case; the file name is decoded
(RFC 2231 and encoded words); the decoded size is the number of bytes after
undoing the transfer encoding, or "-" for multiparts and messages.

With "--defects" first, prints instead "== <file>" and one line per defect
the package reports: "<position>\t<defect class>".

Two readings differ on purpose and are mapped here: our model parses only
message/rfc822 as an embedded message, so other message/* types
(delivery-status and the like) are leaves here as well; and when a multipart
lacks its closing delimiter, its last part runs to the very end of the text,
while the package drops the line break there.
"""
import email.errors
import email.message
import email.policy
import sys
from email.header import decode_header, make_header
from email.parser import BytesParser


def text_of(value):
    """Header text with raw 8-bit bytes read as UTF-8, else Windows-1252."""
    raw = value.encode('utf-8', 'surrogateescape')
    try:
        return raw.decode('utf-8')
    except UnicodeDecodeError:
        return raw.decode('cp1252', 'replace')


def file_name(part):
    # The package leaves undeclared 8-bit header bytes undecoded (or replaces
    # them); read them the way a mail reader does before asking for the name.
    probe = email.message.Message()
    for name, value in part.raw_items():
        if name.lower() in ('content-type', 'content-disposition'):
            probe[name] = text_of(str(value))
    name = probe.get_filename()
    if name is None:
        return ''
    if '=?' in name:
        name = str(make_header(decode_header(name)))
    return name


def line_break_at_end(data):
    if data.endswith(b'\r\n'):
        return 2
    return 1 if data.endswith(b'\n') else 0


def walk(part, position, out, end_break, tail=0):
    """`end_break`: the line break that ends the text when the part reaches
    the end; `tail`: bytes the package cut from the end of this part."""
    content_type = part.get_content_type()
    maintype = part.get_content_maintype()
    if part.is_multipart() and (maintype == 'multipart' or content_type == 'message/rfc822'):
        children = part.get_payload()
    else:
        children = []
    if maintype in ('multipart', 'message'):
        size = '-'
    else:
        size = str(len(part.get_payload(decode=True) or b'') + tail)
    out.append('\t'.join([position, content_type, str(len(children)), file_name(part), size]))
    unclosed = any(isinstance(d, email.errors.CloseBoundaryNotFoundDefect) for d in part.defects)
    for index, child in enumerate(children, 1):
        last = index == len(children)
        walk(child, f'{position}.{index}' if position else str(index), out,
             end_break if last else 0, end_break if unclosed and last else 0)


def defects(part, position, out):
    for defect in part.defects:
        out.append(f'{position}\t{type(defect).__name__}')
    if part.is_multipart():
        for index, child in enumerate(part.get_payload(), 1):
            defects(child, f'{position}.{index}' if position else str(index), out)


def main(paths):
    parser = BytesParser(policy=email.policy.compat32)
    if paths and paths[0] == '--defects':
        for path in paths[1:]:
            with open(path, 'rb') as f:
                message = parser.parse(f)
            lines = []
            defects(message, '', lines)
            print('== ' + path)
            for line in lines:
                print(line)
        return
    for path in paths:
        with open(path, 'rb') as f:
            message = parser.parse(f)
        with open(path, 'rb') as f:
            end_break = line_break_at_end(f.read())
        lines = []
        walk(message, '', lines, end_break)
        print('== ' + path)
        for line in lines:
            print(line)


if __name__ == '__main__':
    main(sys.argv[1:])
