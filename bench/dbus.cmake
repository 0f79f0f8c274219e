tarvik_bench(dbus DEPS systemd logger)
