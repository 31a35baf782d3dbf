#!/usr/bin/python3
"""A second IMAP client that changes mailboxes under the account being tested.

usage: second_client.py PORT USER COMMAND...   (password in KS_CLIENT_PASSWORD)

Commands, each one argument:
  select NAME            select a mailbox for the commands below
  store UID ITEM VALUE   UID STORE, e.g. "store 3 +FLAGS (\\Flagged)"
  expunge UID            mark the UID deleted and expunge it (UID EXPUNGE)
  create NAME | delete NAME | rename OLD NEW
  noop                   NOOP
  sleep SECONDS          wait (the session stays open)
Every command must be answered OK; the first that is not ends the run with
status 1 after printing the answer.
"""
import imaplib
import os
import sys
import time


def run(client, command):
    words = command.split(' ')
    verb = words[0]
    if verb == 'select':
        return client.select(words[1])
    if verb == 'store':
        return client.uid('STORE', words[1], words[2], ' '.join(words[3:]))
    if verb == 'expunge':
        typ, data = client.uid('STORE', words[1], '+FLAGS.SILENT', '(\\Deleted)')
        if typ != 'OK':
            return typ, data
        return client.uid('EXPUNGE', words[1])
    if verb == 'noop':
        return client.noop()
    if verb == 'sleep':
        time.sleep(float(words[1]))
        return 'OK', []
    if verb == 'create':
        return client.create(words[1])
    if verb == 'delete':
        return client.delete(words[1])
    if verb == 'rename':
        return client.rename(words[1], words[2])
    return 'BAD', ['unknown command ' + verb]


def main():
    port = int(sys.argv[1])
    user = sys.argv[2]
    try:
        client = imaplib.IMAP4('127.0.0.1', port, timeout=20)
        client.login(user, os.environ['KS_CLIENT_PASSWORD'])
    except (imaplib.IMAP4.error, OSError) as error:
        print('login -> failed:', error, flush=True)
        return 1
    for command in sys.argv[3:]:
        try:
            typ, data = run(client, command)
        except (imaplib.IMAP4.abort, OSError) as error:
            print(command, '->', 'connection lost:', error, flush=True)
            return 1
        print(command, '->', typ, data, flush=True)
        if typ != 'OK':
            return 1
    client.logout()
    return 0


if __name__ == '__main__':
    sys.exit(main())
