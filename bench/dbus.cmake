tarvik_bench(dbus DEPS resolver logger)
