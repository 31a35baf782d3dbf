#!/usr/bin/env python3
"""Header fields of message files as Python's email package reads them, and
what an RFC 5322 / RFC 2047 reader stricter than the package would refuse.

For every file given, prints "== <file>" and then, for each header field of
the message in order, one line:

    <lower-case name>\t<value>

where the value of an address field is its addresses as "display name
<address>" joined by " | ", and of any other field the decoded text. Display
names are decoded by the package's RFC 2047 decoder (email.header), which
drops the blank between two encoded words as the RFC says; the reader of
policy.default keeps it inside a display name. Then one
line "! <problem>" for each of: a line longer than 998 octets, a header line
of only blanks, an encoded word longer than 75 characters or not closed on
its line, and each defect the package reports.
"""
import email.policy
import re
import sys
from email.header import decode_header, make_header
from email.parser import BytesParser
from email.utils import getaddresses

ENCODED_WORD = re.compile(rb'=\?[^?\s]+\?[bBqQ]\?[^?\s]*\?=')
ADDRESS_FIELDS = {'from', 'to', 'cc', 'bcc', 'reply-to', 'sender'}


def problems(data):
    found = []
    header = data.split(b'\n\n', 1)[0]
    for number, line in enumerate(data.split(b'\n')):
        if len(line) > 998:
            found.append('line %d has %d octets' % (number + 1, len(line)))
    for line in header.split(b'\n'):
        if line and not line.strip():
            found.append('header line of only blanks')
        start = line.find(b'=?')
        while start != -1:
            word = ENCODED_WORD.match(line, start)
            if not word:
                found.append('encoded word not closed on its line: %r' % line[start:start + 40])
                break
            if len(word.group()) > 75:
                found.append('encoded word of %d characters' % len(word.group()))
            start = line.find(b'=?', word.end())
    return found


def main():
    for name in sys.argv[1:]:
        with open(name, 'rb') as f:
            data = f.read()
        message = BytesParser(policy=email.policy.default).parsebytes(data)
        print('== ' + name)
        raw = dict((field.lower(), str(value)) for field, value in message.raw_items())
        for field, value in message.items():
            if field.lower() in ADDRESS_FIELDS:
                unfolded = raw[field.lower()].replace('\r', '').replace('\n', '')
                text = ' | '.join('%s <%s>' % (str(make_header(decode_header(name))), address)
                                  for name, address in getaddresses([unfolded]))
            else:
                text = str(value)
            print('%s\t%s' % (field.lower(), text.replace('\n', '\\n')))
            for defect in getattr(value, 'defects', ()):
                print('! %s in %s' % (type(defect).__name__, field.lower()))
        for defect in message.defects:
            print('! ' + type(defect).__name__)
        for problem in problems(data):
            print('! ' + problem)


main()
