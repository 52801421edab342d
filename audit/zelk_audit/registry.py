"""Each audit's checks, declared once each with an id, a kind, a rule and
the context it runs in (a launcher's state, a shell's interactive session).
A check's id is its name in every report and expectation, so the registry
refuses an id it already holds. An audit's registry belongs to its package
and, before it answers, imports every module of that package, so that no
module's checks can be left out."""

import collections
import importlib
import pkgutil

JUDGED, REPORTED = "judged", "reported"
Check = collections.namedtuple("Check", "id kind rule context judge")


class Registry:
    def __init__(self, package):
        self.package = package  # the dotted name of the package whose modules declare
        self.declared = []  # in the order they run and are shown: by module name, then line
        self.loaded = False

    def declare(self, check_id, kind, rule, judge, context=""):
        if any(c.id == check_id for c in self.declared):
            raise ValueError("the check id %r is declared twice" % check_id)
        if kind not in (JUDGED, REPORTED):
            raise ValueError("the check %r has no kind %r" % (check_id, kind))
        self.declared.append(Check(check_id, kind, rule, context, judge))

    @property
    def checks(self):
        if not self.loaded:
            self.loaded = True
            package = importlib.import_module(self.package)
            for module in sorted(m.name for m in pkgutil.iter_modules(package.__path__)):
                importlib.import_module("%s.%s" % (self.package, module))
        return self.declared

    def ids(self):
        return [c.id for c in self.checks]

    def get(self, check_id):
        return next(c for c in self.checks if c.id == check_id)

    def listing(self):
        return "".join("%s (%s%s): %s\n" % (c.id, c.kind, ", " + c.context if c.context else "",
                                            c.rule) for c in self.checks)
