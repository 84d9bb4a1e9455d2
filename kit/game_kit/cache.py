"""The cache of read reports: an SQLite file mapping a report's key (the
dump's content and the symbol files its modules use) to what reading it
gave, so that each report is read once however many runs group it.

Several runs may share one file: it is in write-ahead-log mode, a writer
waits for another (up to `WAIT` seconds), and each run writes what it read
in one transaction, so a reader sees all of a run's reports or none."""
import json
import sqlite3
import threading

# The shape of a cached report; a tool that reads reports differently
# changes it, and finds nothing of the older tool's.
FORMAT = 2
WAIT = 120


class CacheError(Exception):
    pass


class ReportCache:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        try:
            self.connection = sqlite3.connect(path, timeout=WAIT, isolation_level=None, check_same_thread=False)
            try:
                self.connection.execute("PRAGMA journal_mode=WAL")
            except sqlite3.OperationalError:
                pass  # a file system without shared memory: the default journal still locks
            self.connection.execute("CREATE TABLE IF NOT EXISTS reports (key TEXT PRIMARY KEY, report TEXT NOT NULL)")
        except sqlite3.Error as error:
            raise CacheError(str(error))

    def get(self, key):
        """The report kept under `key`, or None."""
        with self.lock:
            try:
                row = self.connection.execute("SELECT report FROM reports WHERE key = ?", (key,)).fetchone()
            except sqlite3.Error as error:
                raise CacheError(str(error))
        if row is None:
            return None
        try:
            report = json.loads(row[0])
        except ValueError:
            return None  # a damaged entry is read again and replaced
        return report if isinstance(report, dict) else None

    def put_many(self, items):
        """Keeps [(key, report)], all in one transaction."""
        rows = [(key, json.dumps(report)) for key, report in items]
        with self.lock:
            try:
                self.connection.execute("BEGIN IMMEDIATE")
                self.connection.executemany("INSERT OR REPLACE INTO reports (key, report) VALUES (?, ?)", rows)
                self.connection.execute("COMMIT")
            except sqlite3.Error as error:
                try:
                    self.connection.execute("ROLLBACK")
                except sqlite3.Error:
                    pass
                raise CacheError(str(error))
