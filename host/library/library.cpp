// The shared library is made of the subsystem libraries; this unit only gives it a source of its own.
