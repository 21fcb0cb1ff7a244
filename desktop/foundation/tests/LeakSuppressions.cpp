// Qt and the libraries under it keep one-time blocks (plugin and font caches,
// thread data) for the life of the process; the leak checker is told of them.
extern "C" const char* __lsan_default_options()
{
    return "suppressions=" ZEDKA_LSAN_SUPPRESSIONS;
}
