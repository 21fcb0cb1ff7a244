/* A loadable library without C_GetFunctionList: the loader must refuse it and
   keep its holding load only. */
__attribute__((visibility("default"))) int FakeP11_NoEntry(void)
{
    return 1;
}
