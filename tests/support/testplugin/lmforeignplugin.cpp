// A Qt plug-in with document metadata whose root object is not a document
// plug-in.
#include <QtCore/QObject>

class LmForeignPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.lumora.LmDocIOPlugin" FILE "lmforeignplugin.json")
};

#include "lmforeignplugin.moc"
