// A document plug-in that declares formats but returns no document, so
// the registry has to ask the next plug-in.
#include <lmcore/lmdocplugin.h>

class LmNullDocPlugin : public LmDocIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.lumora.LmDocIOPlugin" FILE "lmnulldocplugin.json")
public:
    LmAbstractDocument *createDocument(const LmDocFactory::DocFormat *) override { return nullptr; }
};

#include "lmnulldocplugin.moc"
