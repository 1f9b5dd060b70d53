// Linked with one layer's library whole and the layers below it (see
// src/CMakeLists.txt): that it links at all is the check. Never run.
int main()
{
    return 0;
}
