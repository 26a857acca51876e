// A document plug-in whose only format has no extension and no MIME type.
#include <lmcore/lmdocplugin.h>

class LmBareDocPlugin : public LmDocIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.lumora.LmDocIOPlugin" FILE "lmbaredocplugin.json")
public:
    LmAbstractDocument *createDocument(const LmDocFactory::DocFormat *) override { return nullptr; }
};

#include "lmbaredocplugin.moc"
