<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Addportmapdlg</name>
    <message>
        <source>No Portmap Name entered</source>
        <translation>Kein Name für die Portweiterleitung eingegeben</translation>
    </message>
    <message>
        <source>No External Port specified</source>
        <translation>Kein externer Port angegeben</translation>
    </message>
    <message>
        <source>No Internal Host spacified</source>
        <translation>Kein interner Host angegeben</translation>
    </message>
    <message>
        <source>No Internal Port specified</source>
        <translation>Kein interner Port angegeben</translation>
    </message>
</context>
<context>
    <name>AddportmapdlgClass</name>
    <message>
        <source>Add port map</source>
        <translation>Portweiterleitung anlegen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Port map name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>External Port</source>
        <translation>Externer Port</translation>
    </message>
    <message>
        <source>Internal Host</source>
        <translation>Interner Host</translation>
    </message>
    <message>
        <source>Internal Port</source>
        <translation>Interner Port</translation>
    </message>
    <message>
        <source>Also save it, so that it is added again when the router loses it</source>
        <translation>Auch speichern, damit sie wieder angelegt wird, wenn der Router sie verliert</translation>
    </message>
    <message>
        <source>Keep this port map</source>
        <translation>Diese Portweiterleitung behalten</translation>
    </message>
</context>
<context>
    <name>Departures</name>
    <message>
        <source>answers only upnp:rootdevice</source>
        <translation>antwortet nur auf upnp:rootdevice</translation>
    </message>
    <message>
        <source>answers no search, only announces itself</source>
        <translation>antwortet auf keine Suche, kündigt sich nur selbst an</translation>
    </message>
    <message>
        <source>names its connection service in the dslforum namespace</source>
        <translation>nennt seinen Verbindungsdienst im dslforum-Namensraum</translation>
    </message>
    <message>
        <source>has a dead connection</source>
        <translation>hat eine tote Verbindung</translation>
    </message>
    <message>
        <source>grants only permanent leases</source>
        <translation>gewährt nur unbefristete Laufzeiten</translation>
    </message>
    <message>
        <source>refuses one form of lease (402)</source>
        <translation>lehnt eine Form der Laufzeit ab (402)</translation>
    </message>
    <message>
        <source>grants another lease than the one asked</source>
        <translation>gewährt eine andere Laufzeit als die erbetene</translation>
    </message>
    <message>
        <source>says deleted but keeps the mapping</source>
        <translation>meldet gelöscht, behält die Weiterleitung aber</translation>
    </message>
    <message>
        <source>reports its connection as Up, not Connected</source>
        <translation>meldet seine Verbindung als Up, nicht Connected</translation>
    </message>
    <message>
        <source>reports a port conflict as 501 ActionFailed</source>
        <translation>meldet einen Portkonflikt als 501 ActionFailed</translation>
    </message>
    <message>
        <source>answers PCP with opcode 0, not 128</source>
        <translation>antwortet auf PCP mit Opcode 0, nicht 128</translation>
    </message>
</context>
<context>
    <name>Finding</name>
    <message>
        <source>The router reports no external address: it is not connected to the internet, or its own address on the provider&apos;s side is private or shared (some routers hide such an address). Mappings on it cannot be reached from the internet now. Check the router&apos;s internet connection; if it is connected, ask the provider for a public address.</source>
        <translation>Der Router meldet keine externe Adresse: Er ist nicht mit dem Internet verbunden, oder seine Adresse auf der Seite des Anbieters ist privat oder geteilt (manche Router verbergen eine solche Adresse). Portweiterleitungen auf ihm sind jetzt aus dem Internet nicht erreichbar. Prüfen Sie die Internetverbindung des Routers; ist er verbunden, fragen Sie den Anbieter nach einer öffentlichen Adresse.</translation>
    </message>
    <message>
        <source>The router says its internet connection is &quot;{1}&quot;, not Connected: mappings on it cannot be reached from the internet now. Check the router&apos;s internet connection.</source>
        <translation>Der Router meldet seine Internetverbindung als „{1}“, nicht als Connected: Portweiterleitungen auf ihm sind jetzt aus dem Internet nicht erreichbar. Prüfen Sie die Internetverbindung des Routers.</translation>
    </message>
    <message>
        <source>The router&apos;s external address {1} is a private address: it sits behind another router (double NAT), and mappings on it alone do not reach the internet. Map the port on the outer router too, or put that router in bridge mode.</source>
        <translation>Die externe Adresse {1} des Routers ist eine private Adresse: Er steht hinter einem weiteren Router (doppeltes NAT), und Portweiterleitungen auf ihm allein erreichen das Internet nicht. Richten Sie den Port auch auf dem äußeren Router ein, oder schalten Sie diesen in den Bridge-Modus.</translation>
    </message>
    <message>
        <source>The router&apos;s external address {1} is shared by the provider among many customers (carrier-grade NAT): mappings on this router cannot be reached from the internet. Ask the provider for a public address, or use IPv6 or a relay service.</source>
        <translation>Die externe Adresse {1} des Routers teilt der Anbieter mit vielen Kunden (Carrier-Grade-NAT): Portweiterleitungen auf diesem Router sind aus dem Internet nicht erreichbar. Fragen Sie den Anbieter nach einer öffentlichen Adresse, oder nutzen Sie IPv6 oder einen Relay-Dienst.</translation>
    </message>
    <message>
        <source>The router&apos;s external address {1} is a link-local address, taken when no address was assigned: it has no working internet connection. Check the router&apos;s internet connection.</source>
        <translation>Die externe Adresse {1} des Routers ist eine Link-Local-Adresse, die er nimmt, wenn ihm keine zugewiesen wurde: Er hat keine funktionierende Internetverbindung. Prüfen Sie die Internetverbindung des Routers.</translation>
    </message>
    <message>
        <source>The router reports the loopback address {1} as its external address: it has no usable internet connection. Check the router&apos;s internet connection.</source>
        <translation>Der Router meldet die Loopback-Adresse {1} als externe Adresse: Er hat keine nutzbare Internetverbindung. Prüfen Sie die Internetverbindung des Routers.</translation>
    </message>
    <message>
        <source>The router&apos;s external address {1} is in a reserved range that the internet does not route: mappings on it cannot be reached from the internet. Check the router&apos;s internet connection and ask the provider which address it should have.</source>
        <translation>Die externe Adresse {1} des Routers liegt in einem reservierten Bereich, den das Internet nicht weiterleitet: Portweiterleitungen auf ihm sind aus dem Internet nicht erreichbar. Prüfen Sie die Internetverbindung des Routers, und fragen Sie den Anbieter, welche Adresse er haben sollte.</translation>
    </message>
    <message>
        <source>The router reports &quot;{1}&quot; as its external address, which is not an IPv4 address: whether mappings on it reach the internet cannot be told.</source>
        <translation>Der Router meldet „{1}“ als externe Adresse, und das ist keine IPv4-Adresse: Ob Portweiterleitungen auf ihm das Internet erreichen, lässt sich nicht sagen.</translation>
    </message>
    <message>
        <source>Nothing on this computer listens on {1} port {2} (checked in the system&apos;s socket table): start the program that should receive this traffic.</source>
        <translation>Auf diesem Computer wartet nichts auf {1}-Port {2} (geprüft in der Socket-Tabelle des Systems): Starten Sie das Programm, das diesen Verkehr empfangen soll.</translation>
    </message>
    <message>
        <source>On this computer {1} port {2} is open only on {3}, not on {4}, the address the mapping leads to (checked in the system&apos;s socket table): let the program listen on all addresses or on {4}.</source>
        <translation>Auf diesem Computer ist {1}-Port {2} nur auf {3} offen, nicht auf {4}, der Adresse, zu der die Portweiterleitung führt (geprüft in der Socket-Tabelle des Systems): Lassen Sie das Programm auf allen Adressen oder auf {4} warten.</translation>
    </message>
    <message>
        <source>This computer has no record of {1} answering on the local network lately (checked in the system&apos;s neighbour table): check that the device is on and still has this address.</source>
        <translation>Dieser Computer hat keinen Hinweis, dass {1} zuletzt im lokalen Netz geantwortet hat (geprüft in der Nachbartabelle des Systems): Prüfen Sie, ob das Gerät eingeschaltet ist und noch diese Adresse hat.</translation>
    </message>
    <message>
        <source>{1} did not answer when this computer last tried to reach it on the local network (checked in the system&apos;s neighbour table): check that the device is on and still has this address.</source>
        <translation>{1} hat nicht geantwortet, als dieser Computer es zuletzt im lokalen Netz erreichen wollte (geprüft in der Nachbartabelle des Systems): Prüfen Sie, ob das Gerät eingeschaltet ist und noch diese Adresse hat.</translation>
    </message>
    <message>
        <source>{1} is outside the local network {2} that this computer shares with the router: the router may not reach it. Check the internal host&apos;s address.</source>
        <translation>{1} liegt außerhalb des lokalen Netzes {2}, das dieser Computer mit dem Router teilt: Der Router erreicht es womöglich nicht. Prüfen Sie die Adresse des internen Hosts.</translation>
    </message>
    <message>
        <source>The mapping is disabled: the router does not forward this port until it is enabled.</source>
        <translation>Die Portweiterleitung ist ausgeschaltet: Der Router leitet diesen Port erst weiter, wenn sie eingeschaltet ist.</translation>
    </message>
    <message>
        <source>The lease ends in {1} seconds: the router then removes the mapping unless it is added again.</source>
        <translation>Die Laufzeit endet in {1} Sekunden: Dann entfernt der Router die Portweiterleitung, wenn sie nicht erneut angelegt wird.</translation>
    </message>
    <message>
        <source>Only traffic from {1} is forwarded: every other sender is turned away.</source>
        <translation>Nur Verkehr von {1} wird weitergeleitet: Jeder andere Absender wird abgewiesen.</translation>
    </message>
    <message>
        <source>The router accepted the port map but does not keep it: it may allow changes only from its own settings page.</source>
        <translation>Der Router hat die Portweiterleitung angenommen, behält sie aber nicht: Womöglich erlaubt er Änderungen nur über seine eigene Einstellungsseite.</translation>
    </message>
    <message>
        <source>The router accepted the port map but keeps it for {2} instead of {1}.</source>
        <translation>Der Router hat die Portweiterleitung angenommen, führt sie aber für {2} statt für {1}.</translation>
    </message>
    <message>
        <source>The router accepted the port map but keeps it for internal port {2} instead of {1}.</source>
        <translation>Der Router hat die Portweiterleitung angenommen, führt sie aber für den internen Port {2} statt für {1}.</translation>
    </message>
    <message>
        <source>The router accepted the port map but keeps it disabled: it does not forward this port.</source>
        <translation>Der Router hat die Portweiterleitung angenommen, führt sie aber ausgeschaltet: Er leitet diesen Port nicht weiter.</translation>
    </message>
    <message>
        <source>The gateway sees this computer at another address: another NAT sits between them, so what the gateway maps does not reach this computer.</source>
        <translation>Das Gateway sieht diesen Computer unter einer anderen Adresse: Zwischen beiden sitzt ein weiteres NAT, daher erreicht nicht diesen Computer, was das Gateway weiterleitet.</translation>
    </message>
</context>
<context>
    <name>OutsidePanel</name>
    <message>
        <source>Test from Outside</source>
        <translation>Von außen testen</translation>
    </message>
    <message>
        <source>Have the probe server test every port map of this computer from the internet</source>
        <translation>Den Prüfserver alle Portweiterleitungen dieses Computers aus dem Internet testen lassen</translation>
    </message>
    <message>
        <source>Have the probe server test the selected port maps from the internet</source>
        <translation>Den Prüfserver die ausgewählten Portweiterleitungen aus dem Internet testen lassen</translation>
    </message>
    <message>
        <source>Outside View...</source>
        <translation>Sicht von außen...</translation>
    </message>
    <message>
        <source>The probe server and the STUN servers that show this network from outside</source>
        <translation>Der Prüfserver und die STUN-Server, die dieses Netz von außen zeigen</translation>
    </message>
    <message>
        <source>The outside view&apos;s options cannot be read: %1</source>
        <translation>Die Einstellungen der Sicht von außen können nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>The outside view&apos;s options cannot be saved: %1</source>
        <translation>Die Einstellungen der Sicht von außen können nicht gespeichert werden: %1</translation>
    </message>
    <message>
        <source>A test from outside is still running</source>
        <translation>Ein Test von außen läuft noch</translation>
    </message>
    <message>
        <source>Set a probe server in Options &gt; Outside View first</source>
        <translation>Zuerst unter Optionen &gt; Sicht von außen einen Prüfserver angeben</translation>
    </message>
    <message>
        <source>The probe server&apos;s secret cannot be read: %1</source>
        <translation>Das Geheimnis des Prüfservers kann nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>None of these port maps leads to this computer: only its own can be tested from outside</source>
        <translation>Keine dieser Portweiterleitungen führt zu diesem Computer: nur seine eigenen können von außen getestet werden</translation>
    </message>
    <message>
        <source>Testing %1 port maps from outside through %2...</source>
        <translation>%1 Portweiterleitungen werden über %2 von außen getestet...</translation>
    </message>
    <message>
        <source>The test from outside failed: %1</source>
        <translation>Der Test von außen ist fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Tested from outside through %1: %2 of %3 port maps reachable; the internet sees this network at %4</source>
        <translation>Über %1 von außen getestet: %2 von %3 Portweiterleitungen erreichbar; das Internet sieht dieses Netz unter %4</translation>
    </message>
    <message>
        <source>The internet sees this network at %1, but the router&apos;s external address is %2: another NAT (the provider&apos;s, or a second router) stands between them, and a port map on this router alone does not reach the internet</source>
        <translation>Das Internet sieht dieses Netz unter %1, die externe Adresse des Routers ist aber %2: ein weiteres NAT (das des Anbieters oder ein zweiter Router) steht dazwischen, und eine Portweiterleitung auf diesem Router allein reicht nicht ins Internet</translation>
    </message>
    <message>
        <source>The NAT keeps one external port whatever the destination: peer-to-peer games and calls can connect directly</source>
        <translation>Das NAT behält einen externen Port für jedes Ziel bei: Peer-to-Peer-Spiele und Anrufe können sich direkt verbinden</translation>
    </message>
    <message>
        <source>The NAT gives another external port for each destination: peer-to-peer games and calls may need a relay</source>
        <translation>Das NAT vergibt für jedes Ziel einen anderen externen Port: Peer-to-Peer-Spiele und Anrufe brauchen womöglich ein Relais</translation>
    </message>
    <message>
        <source>Reachable from the internet (tested through %1)</source>
        <translation>Aus dem Internet erreichbar (getestet über %1)</translation>
    </message>
    <message>
        <source>Forwarded, but nothing listening on port %1: start the program that serves it</source>
        <translation>Weitergeleitet, aber auf Port %1 lauscht nichts: das Programm starten, das ihn bedient</translation>
    </message>
    <message>
        <source>Filtered: nothing came through from the internet. Check the port map on the router and this computer&apos;s firewall; behind the provider&apos;s NAT no port map on this router can help</source>
        <translation>Gefiltert: aus dem Internet kam nichts durch. Die Portweiterleitung auf dem Router und die Firewall dieses Computers prüfen; hinter dem NAT des Anbieters hilft keine Portweiterleitung auf diesem Router</translation>
    </message>
    <message>
        <source>Datagram sent, but the program on port %1 took it: whether it arrived cannot be seen here</source>
        <translation>Datagramm gesendet, aber das Programm auf Port %1 hat es angenommen: ob es ankam, ist hier nicht zu sehen</translation>
    </message>
    <message>
        <source>Nothing listens on port %1: Velmora listened there itself for the test</source>
        <translation>Auf Port %1 lauscht nichts: Velmora hat für den Test selbst dort gelauscht</translation>
    </message>
</context>
<context>
    <name>Outsidedlg</name>
    <message>
        <source>The probe server&apos;s URL must start with http://</source>
        <translation>Die URL des Prüfservers muss mit http:// beginnen</translation>
    </message>
</context>
<context>
    <name>OutsidedlgClass</name>
    <message>
        <source>Outside View</source>
        <translation>Sicht von außen</translation>
    </message>
    <message>
        <source>Probe server that tests port maps from outside (http://HOST:PORT):</source>
        <translation>Prüfserver, der Portweiterleitungen von außen testet (http://HOST:PORT):</translation>
    </message>
    <message>
        <source>STUN servers (HOST or HOST:PORT, separated by spaces; two tell how the NAT maps):</source>
        <translation>STUN-Server (HOST oder HOST:PORT, durch Leerzeichen getrennt; zwei zeigen, wie das NAT zuordnet):</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>Pinholedlg</name>
    <message>
        <source>No Port specified</source>
        <translation>Kein Port angegeben</translation>
    </message>
    <message>
        <source>The address is not an IPv6 address</source>
        <translation>Die Adresse ist keine IPv6-Adresse</translation>
    </message>
</context>
<context>
    <name>PinholedlgClass</name>
    <message>
        <source>Open IPv6 port</source>
        <translation>IPv6-Port öffnen</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>IPv6 address</source>
        <translation>IPv6-Adresse</translation>
    </message>
    <message>
        <source>Lease</source>
        <translation>Laufzeit</translation>
    </message>
    <message>
        <source> s</source>
        <translation> s</translation>
    </message>
    <message>
        <source>Keep this pinhole</source>
        <translation>Diese Freigabe behalten</translation>
    </message>
    <message>
        <source>The keeper renews it before its lease ends</source>
        <translation>Der Wächter erneuert sie, bevor ihre Laufzeit endet</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>PortControl</name>
    <message>
        <source>the gateway did what was asked</source>
        <translation>das Gateway hat getan, worum es gebeten wurde</translation>
    </message>
    <message>
        <source>the gateway does not speak this version of the protocol</source>
        <translation>das Gateway spricht diese Version des Protokolls nicht</translation>
    </message>
    <message>
        <source>the gateway lets this computer change only the mappings it made itself, or refuses this request</source>
        <translation>das Gateway lässt diesen Computer nur die Weiterleitungen ändern, die er selbst angelegt hat, oder lehnt diese Anfrage ab</translation>
    </message>
    <message>
        <source>the gateway could not read the request</source>
        <translation>das Gateway konnte die Anfrage nicht lesen</translation>
    </message>
    <message>
        <source>the gateway does not offer this kind of request</source>
        <translation>das Gateway bietet diese Art von Anfrage nicht an</translation>
    </message>
    <message>
        <source>the gateway does not support an option the request needs</source>
        <translation>das Gateway unterstützt eine Option nicht, die die Anfrage braucht</translation>
    </message>
    <message>
        <source>the gateway could not read an option of the request</source>
        <translation>das Gateway konnte eine Option der Anfrage nicht lesen</translation>
    </message>
    <message>
        <source>the gateway has a network problem (for example no external address yet); try again later</source>
        <translation>das Gateway hat ein Netzwerkproblem (zum Beispiel noch keine externe Adresse); versuchen Sie es später erneut</translation>
    </message>
    <message>
        <source>the gateway has no room for another mapping just now</source>
        <translation>das Gateway hat gerade keinen Platz für eine weitere Weiterleitung</translation>
    </message>
    <message>
        <source>the gateway cannot map this protocol</source>
        <translation>das Gateway kann dieses Protokoll nicht weiterleiten</translation>
    </message>
    <message>
        <source>this computer has used up its share of mappings on the gateway</source>
        <translation>dieser Computer hat sein Kontingent an Weiterleitungen auf dem Gateway aufgebraucht</translation>
    </message>
    <message>
        <source>the gateway cannot give the external address or port asked for</source>
        <translation>das Gateway kann die gewünschte externe Adresse oder den gewünschten Port nicht vergeben</translation>
    </message>
    <message>
        <source>this computer is behind another NAT between it and the gateway</source>
        <translation>zwischen diesem Computer und dem Gateway sitzt ein weiteres NAT</translation>
    </message>
    <message>
        <source>the gateway cannot filter for that many remote peers</source>
        <translation>das Gateway kann nicht nach so vielen entfernten Gegenstellen filtern</translation>
    </message>
    <message>
        <source>the gateway refuses to map ports (it may be switched off there)</source>
        <translation>das Gateway verweigert Portweiterleitungen (vielleicht sind sie dort ausgeschaltet)</translation>
    </message>
    <message>
        <source>%1 %2 %3: %4</source>
        <extracomment>%1 is PCP or NAT-PMP, %2 the result code, %3 its standard name, %4 the reason</extracomment>
        <translation>%1 %2 %3: %4</translation>
    </message>
    <message>
        <source>%1 result %2</source>
        <extracomment>%1 is PCP or NAT-PMP, %2 a result code without a known name</extracomment>
        <translation>%1 Ergebnis %2</translation>
    </message>
    <message>
        <source>no PCP or NAT-PMP server at the gateway (port unreachable)</source>
        <translation>kein PCP- oder NAT-PMP-Server am Gateway (Port nicht erreichbar)</translation>
    </message>
    <message>
        <source>no answer within %1 s</source>
        <extracomment>%1 is a number of seconds, for example 3.75</extracomment>
        <translation>keine Antwort innerhalb von %1 s</translation>
    </message>
    <message>
        <source>no answer in time</source>
        <translation>keine rechtzeitige Antwort</translation>
    </message>
    <message>
        <source>the gateway cannot be reached</source>
        <translation>das Gateway ist nicht erreichbar</translation>
    </message>
    <message>
        <source>the gateway cannot be reached (%1)</source>
        <extracomment>%1 is why, for example &quot;no route to host&quot;</extracomment>
        <translation>das Gateway ist nicht erreichbar (%1)</translation>
    </message>
    <message>
        <source>the gateway&apos;s answer does not fit the request: %1</source>
        <extracomment>%1 is what is wrong with the answer, in English</extracomment>
        <translation>die Antwort des Gateways passt nicht zur Anfrage: %1</translation>
    </message>
    <message>
        <source>%1 cannot do this: %2</source>
        <extracomment>%1 is PCP or NAT-PMP, %2 what it lacks, in English</extracomment>
        <translation>%1 kann das nicht: %2</translation>
    </message>
    <message>
        <source>no route to host</source>
        <translation>keine Route zum Host</translation>
    </message>
    <message>
        <source>network unreachable</source>
        <translation>Netzwerk nicht erreichbar</translation>
    </message>
    <message>
        <source>network down</source>
        <translation>Netzwerk ausgefallen</translation>
    </message>
    <message>
        <source>address not available</source>
        <translation>Adresse nicht verfügbar</translation>
    </message>
    <message>
        <source>this address family is not available</source>
        <translation>diese Adressfamilie ist nicht verfügbar</translation>
    </message>
</context>
<context>
    <name>PortMapping</name>
    <message>
        <source>unlimited</source>
        <translation>unbegrenzt</translation>
    </message>
    <message>
        <source>%1 d</source>
        <translation>%1 T</translation>
    </message>
    <message>
        <source>%1 h</source>
        <translation>%1 Std.</translation>
    </message>
    <message>
        <source>%1 min</source>
        <translation>%1 Min.</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 Sek.</translation>
    </message>
</context>
<context>
    <name>UPnPFailure</name>
    <message>
        <source>the gateway does not know this action</source>
        <translation>der Router kennt diese Aktion nicht</translation>
    </message>
    <message>
        <source>the gateway rejected an argument (for example a host name where an address is needed)</source>
        <translation>der Router hat ein Argument abgelehnt (zum Beispiel einen Hostnamen, wo eine Adresse nötig ist)</translation>
    </message>
    <message>
        <source>the gateway&apos;s state changed during the action</source>
        <translation>der Zustand des Routers hat sich während der Aktion geändert</translation>
    </message>
    <message>
        <source>the gateway could not carry out the action</source>
        <translation>der Router konnte die Aktion nicht ausführen</translation>
    </message>
    <message>
        <source>an argument value is not valid</source>
        <translation>ein Argumentwert ist ungültig</translation>
    </message>
    <message>
        <source>an argument value is out of range</source>
        <translation>ein Argumentwert liegt außerhalb des zulässigen Bereichs</translation>
    </message>
    <message>
        <source>the gateway does not offer this action</source>
        <translation>der Router bietet diese Aktion nicht an</translation>
    </message>
    <message>
        <source>the gateway is out of memory</source>
        <translation>der Router hat keinen freien Speicher mehr</translation>
    </message>
    <message>
        <source>the gateway needs attention by a person</source>
        <translation>der Router braucht einen Eingriff von Hand</translation>
    </message>
    <message>
        <source>a text argument is too long</source>
        <translation>ein Textargument ist zu lang</translation>
    </message>
    <message>
        <source>the gateway does not allow this action (for example an internal host outside the range it serves)</source>
        <translation>der Router erlaubt diese Aktion nicht (zum Beispiel einen internen Host außerhalb des Bereichs, den er versorgt)</translation>
    </message>
    <message>
        <source>the gateway did not accept the signature</source>
        <translation>der Router hat die Signatur nicht angenommen</translation>
    </message>
    <message>
        <source>the gateway needs a signed request</source>
        <translation>der Router verlangt eine signierte Anfrage</translation>
    </message>
    <message>
        <source>the gateway needs an encrypted request</source>
        <translation>der Router verlangt eine verschlüsselte Anfrage</translation>
    </message>
    <message>
        <source>the request is out of sequence</source>
        <translation>die Anfrage kommt außer der Reihe</translation>
    </message>
    <message>
        <source>the control address is not valid</source>
        <translation>die Steueradresse ist ungültig</translation>
    </message>
    <message>
        <source>the gateway knows no such session</source>
        <translation>der Router kennt keine solche Sitzung</translation>
    </message>
    <message>
        <source>the connection must be inactive for this</source>
        <translation>die Verbindung muss dafür inaktiv sein</translation>
    </message>
    <message>
        <source>the gateway could not set up the connection</source>
        <translation>der Router konnte die Verbindung nicht aufbauen</translation>
    </message>
    <message>
        <source>the gateway is setting up the connection</source>
        <translation>der Router baut die Verbindung gerade auf</translation>
    </message>
    <message>
        <source>the connection is not configured</source>
        <translation>die Verbindung ist nicht eingerichtet</translation>
    </message>
    <message>
        <source>the gateway is disconnecting</source>
        <translation>der Router trennt gerade die Verbindung</translation>
    </message>
    <message>
        <source>the layer 2 address is not valid</source>
        <translation>die Schicht-2-Adresse ist ungültig</translation>
    </message>
    <message>
        <source>Internet access is disabled on the gateway</source>
        <translation>der Internetzugang ist am Router ausgeschaltet</translation>
    </message>
    <message>
        <source>the connection type is not valid for this</source>
        <translation>der Verbindungstyp ist dafür ungültig</translation>
    </message>
    <message>
        <source>the connection is already ended</source>
        <translation>die Verbindung ist bereits beendet</translation>
    </message>
    <message>
        <source>there is no mapping at that index</source>
        <translation>an dieser Stelle gibt es keine Portweiterleitung</translation>
    </message>
    <message>
        <source>the gateway holds no such mapping</source>
        <translation>der Router hat keine solche Portweiterleitung</translation>
    </message>
    <message>
        <source>the gateway needs a specific remote host</source>
        <translation>der Router verlangt einen bestimmten entfernten Host</translation>
    </message>
    <message>
        <source>the gateway needs a specific external port</source>
        <translation>der Router verlangt einen bestimmten externen Port</translation>
    </message>
    <message>
        <source>the external port is already mapped to another computer</source>
        <translation>der externe Port wird bereits an einen anderen Computer weitergeleitet</translation>
    </message>
    <message>
        <source>the gateway needs equal internal and external ports</source>
        <translation>der Router verlangt gleiche interne und externe Ports</translation>
    </message>
    <message>
        <source>the gateway accepts only permanent mappings (lease duration 0)</source>
        <translation>der Router nimmt nur dauerhafte Portweiterleitungen an (Laufzeit 0)</translation>
    </message>
    <message>
        <source>the gateway accepts only an empty remote host (any)</source>
        <translation>der Router nimmt nur einen leeren entfernten Host an (beliebig)</translation>
    </message>
    <message>
        <source>the gateway accepts only an empty external port (any)</source>
        <translation>der Router nimmt nur einen leeren externen Port an (beliebig)</translation>
    </message>
    <message>
        <source>the gateway has no room for another mapping</source>
        <translation>der Router hat keinen Platz für eine weitere Portweiterleitung</translation>
    </message>
    <message>
        <source>the mapping conflicts with another mechanism of the gateway</source>
        <translation>die Portweiterleitung widerspricht einem anderen Mechanismus des Routers</translation>
    </message>
    <message>
        <source>the value cannot be changed</source>
        <translation>der Wert kann nicht geändert werden</translation>
    </message>
    <message>
        <source>the gateway needs a specific internal port</source>
        <translation>der Router verlangt einen bestimmten internen Port</translation>
    </message>
    <message>
        <source>the arguments contradict each other</source>
        <translation>die Argumente widersprechen sich</translation>
    </message>
    <message>
        <source>no route to host</source>
        <translation>keine Route zum Host</translation>
    </message>
    <message>
        <source>network unreachable</source>
        <translation>Netzwerk nicht erreichbar</translation>
    </message>
    <message>
        <source>network down</source>
        <translation>Netzwerk ausgefallen</translation>
    </message>
    <message>
        <source>address not available</source>
        <translation>Adresse nicht verfügbar</translation>
    </message>
    <message>
        <source>connection reset</source>
        <translation>Verbindung zurückgesetzt</translation>
    </message>
    <message>
        <source>the gateway answered with a SOAP fault</source>
        <translation>der Router hat mit einem SOAP-Fehler geantwortet</translation>
    </message>
    <message>
        <source>the gateway answered with a SOAP fault: %1</source>
        <extracomment>%1 is the gateway&apos;s own description of the fault</extracomment>
        <translation>der Router hat mit einem SOAP-Fehler geantwortet: %1</translation>
    </message>
    <message>
        <source>%1 %2: %3</source>
        <extracomment>%1 is the UPnP error code, %2 its standard name, %3 the reason</extracomment>
        <translation>%1 %2: %3</translation>
    </message>
    <message>
        <source>%1 %2</source>
        <extracomment>%1 is the UPnP error code, %2 its standard name or the gateway&apos;s description</extracomment>
        <translation>%1 %2</translation>
    </message>
    <message>
        <source>%1</source>
        <extracomment>a UPnP error code on its own, without a name</extracomment>
        <translation>%1</translation>
    </message>
    <message>
        <source>connection refused</source>
        <translation>Verbindung abgelehnt</translation>
    </message>
    <message>
        <source>no answer within %1 s</source>
        <translation>keine Antwort innerhalb von %1 s</translation>
    </message>
    <message>
        <source>no answer in time</source>
        <translation>keine rechtzeitige Antwort</translation>
    </message>
    <message>
        <source>the reply is not a UPnP answer</source>
        <translation>die Antwort ist keine UPnP-Antwort</translation>
    </message>
    <message>
        <source>the reply is not a UPnP answer (HTTP %1)</source>
        <translation>die Antwort ist keine UPnP-Antwort (HTTP %1)</translation>
    </message>
    <message>
        <source>the gateway cannot be reached</source>
        <translation>der Router ist nicht erreichbar</translation>
    </message>
    <message>
        <source>the gateway cannot be reached (%1)</source>
        <extracomment>%1 is why, for example &quot;no route to host&quot;</extracomment>
        <translation>der Router ist nicht erreichbar (%1)</translation>
    </message>
    <message>
        <source>no local address towards the router is known</source>
        <translation>keine lokale Adresse in Richtung des Routers bekannt</translation>
    </message>
    <message>
        <source>the router has no connection service to send it to</source>
        <translation>der Router hat keinen Verbindungsdienst, an den es gehen könnte</translation>
    </message>
    <message>
        <source>the gateway does not allow this pinhole (for example for another computer&apos;s address or a port below 1024)</source>
        <translation>der Router erlaubt diese Portfreigabe nicht (zum Beispiel für die Adresse eines anderen Computers oder einen Port unter 1024)</translation>
    </message>
    <message>
        <source>the gateway has no room for another pinhole</source>
        <translation>der Router hat keinen Platz für eine weitere Portfreigabe</translation>
    </message>
    <message>
        <source>the gateway&apos;s IPv6 firewall is turned off</source>
        <translation>die IPv6-Firewall des Routers ist ausgeschaltet</translation>
    </message>
    <message>
        <source>the gateway does not allow pinholes for incoming traffic</source>
        <translation>der Router erlaubt keine Portfreigaben für eingehenden Verkehr</translation>
    </message>
    <message>
        <source>the gateway holds no such pinhole</source>
        <translation>der Router hat keine solche Portfreigabe</translation>
    </message>
    <message>
        <source>the gateway does not support this protocol</source>
        <translation>der Router unterstützt dieses Protokoll nicht</translation>
    </message>
    <message>
        <source>the gateway needs a specific protocol</source>
        <translation>der Router verlangt ein bestimmtes Protokoll</translation>
    </message>
    <message>
        <source>no packets have passed through the pinhole yet</source>
        <translation>durch die Portfreigabe sind noch keine Pakete gegangen</translation>
    </message>
    <message>
        <source>the gateway answered that it deleted the mapping, but it still lists it</source>
        <translation>das Gateway hat geantwortet, es habe die Weiterleitung gelöscht, führt sie aber noch</translation>
    </message>
    <message>
        <source>%1 %2: %3 (the gateway sent %4; %5 holds the port)</source>
        <extracomment>%1 is the UPnP error code meant, %2 its standard name, %3 the reason, %4 the code the gateway sent instead, %5 the host that holds the port</extracomment>
        <translation>%1 %2: %3 (das Gateway sandte %4; %5 hält den Port)</translation>
    </message>
</context>
<context>
    <name>UPnPRouter</name>
    <message>
        <source>it is a version 2 gateway (IGD:2), whose services are used only with the IGD:2 option</source>
        <translation>er ist ein Router der Version 2 (IGD:2), dessen Dienste nur mit der Option IGD:2 genutzt werden</translation>
    </message>
    <message>
        <source>it speaks only TR-064, which this program does not manage</source>
        <translation>er spricht nur TR-064, das dieses Programm nicht verwaltet</translation>
    </message>
    <message>
        <source>its description is damaged; the services read from what remains of it are used</source>
        <translation>seine Beschreibung ist beschädigt; die Dienste, die sich aus dem Rest lesen ließen, werden genutzt</translation>
    </message>
    <message>
        <source>its description is damaged, and no connection service could be read from it</source>
        <translation>seine Beschreibung ist beschädigt, und kein Verbindungsdienst ließ sich aus ihr lesen</translation>
    </message>
    <message>
        <source>it offers no WAN connection service</source>
        <translation>er bietet keinen WAN-Verbindungsdienst an</translation>
    </message>
    <message>
        <source>this router grants only permanent mappings</source>
        <translation>dieser Router gewährt nur unbefristete Weiterleitungen</translation>
    </message>
    <message>
        <source>this router refuses a limited lease (402): added without one</source>
        <translation>dieser Router lehnt eine befristete Laufzeit ab (402): ohne Laufzeit angelegt</translation>
    </message>
    <message>
        <source>this router refuses an unlimited lease (402): added with a lease of %1 s</source>
        <extracomment>%1 is the lease in seconds that the router accepted instead</extracomment>
        <translation>dieser Router lehnt eine unbefristete Laufzeit ab (402): mit einer Laufzeit von %1 s angelegt</translation>
    </message>
    <message>
        <source>this router granted an unlimited lease, not %1 s</source>
        <extracomment>%1 is the lease in seconds that was asked</extracomment>
        <translation>dieser Router hat eine unbefristete Laufzeit gewährt, nicht %1 s</translation>
    </message>
    <message>
        <source>this router granted a lease of %1 s, not an unlimited one</source>
        <extracomment>%1 is the lease in seconds that the router granted</extracomment>
        <translation>dieser Router hat eine Laufzeit von %1 s gewährt, keine unbefristete</translation>
    </message>
    <message>
        <source>this router granted a lease of %1 s, not %2 s</source>
        <extracomment>%1 is the lease in seconds that the router granted, %2 the one asked</extracomment>
        <translation>dieser Router hat eine Laufzeit von %1 s gewährt, nicht %2 s</translation>
    </message>
</context>
<context>
    <name>Velmora</name>
    <message>
        <source>No router to get portmaps from</source>
        <translation>Kein Router, von dem Portweiterleitungen abgerufen werden können</translation>
    </message>
    <message>
        <source>Extracting port map information...</source>
        <translation>Portweiterleitungen werden abgerufen ...</translation>
    </message>
    <message>
        <source>Scanning for UPnP routers...</source>
        <translation>Suche nach UPnP-Routern ...</translation>
    </message>
    <message>
        <source>No UPnP Routers found</source>
        <translation>Keine UPnP-Router gefunden</translation>
    </message>
    <message>
        <source>The search could not be sent: %1</source>
        <translation>Die Suche konnte nicht gesendet werden: %1</translation>
    </message>
    <message>
        <source>The search could not be completed</source>
        <translation>Die Suche konnte nicht abgeschlossen werden</translation>
    </message>
    <message numerus="yes">
        <source>%n routers found</source>
        <translation>
            <numerusform>%n Router gefunden</numerusform>
            <numerusform>%n Router gefunden</numerusform>
        </translation>
    </message>
    <message>
        <source>The router %1 is an IGD:2 gateway: check %2 &gt; &quot;%3&quot; to list and change its port maps</source>
        <translation>Der Router %1 ist ein IGD:2-Router: Wählen Sie %2 &gt; „%3“, um seine Portweiterleitungen anzuzeigen und zu ändern</translation>
    </message>
    <message>
        <source>The router %1 did not answer: %2</source>
        <translation>Der Router %1 hat nicht geantwortet: %2</translation>
    </message>
    <message numerus="yes">
        <source>%n portmaps on %1</source>
        <translation>
            <numerusform>%n Portweiterleitung auf %1</numerusform>
            <numerusform>%n Portweiterleitungen auf %1</numerusform>
        </translation>
    </message>
    <message>
        <source>Remote host: %1
Lease: %2
Enabled: %3</source>
        <translation>Entfernter Host: %1
Laufzeit: %2
Aktiv: %3</translation>
    </message>
    <message>
        <source>any</source>
        <translation>beliebig</translation>
    </message>
    <message>
        <source>yes</source>
        <translation>ja</translation>
    </message>
    <message>
        <source>no</source>
        <translation>nein</translation>
    </message>
    <message>
        <source>Deleting port map: %1 - %2 - %3 - Int.Port: %4 Ext.Port: %5</source>
        <translation>Portweiterleitung wird gelöscht: %1 - %2 - %3 - Int. Port: %4 Ext. Port: %5</translation>
    </message>
    <message>
        <source>Port map not deleted: %1 - %2 %3 - %4: %5</source>
        <translation>Portweiterleitung nicht gelöscht: %1 - %2 %3 - %4: %5</translation>
    </message>
    <message numerus="yes">
        <source>%n more port maps not deleted</source>
        <translation>
            <numerusform>%n weitere Portweiterleitung nicht gelöscht</numerusform>
            <numerusform>%n weitere Portweiterleitungen nicht gelöscht</numerusform>
        </translation>
    </message>
    <message>
        <source>this computer: %1</source>
        <translation>dieser Computer: %1</translation>
    </message>
    <message>
        <source>Creating port map...</source>
        <translation>Portweiterleitung wird angelegt ...</translation>
    </message>
    <message>
        <source>Port map not created: %1</source>
        <translation>Portweiterleitung nicht angelegt: %1</translation>
    </message>
    <message>
        <source>The router %1 has no connection service: %2</source>
        <translation>Der Router %1 hat keinen Verbindungsdienst: %2</translation>
    </message>
    <message>
        <source>Saved: added again when the router loses it, by the keeper or by &quot;%1&quot;</source>
        <translation>Gespeichert: wird wieder angelegt, wenn der Router sie verliert – vom Wächter oder über „%1“</translation>
    </message>
    <message>
        <source>The saved port maps cannot be read: %1</source>
        <translation>Die gespeicherten Portweiterleitungen lassen sich nicht lesen: %1</translation>
    </message>
    <message>
        <source>Saved port maps missing on this router: %1. %2 &gt; &quot;%3&quot; adds them again</source>
        <translation>Gespeicherte Portweiterleitungen, die diesem Router fehlen: %1. %2 &gt; „%3“ legt sie wieder an</translation>
    </message>
    <message>
        <source>Saved port maps of this router held by another host: %1</source>
        <translation>Gespeicherte Portweiterleitungen dieses Routers, die ein anderer Host belegt: %1</translation>
    </message>
    <message>
        <source>Keeper running</source>
        <translation>Wächter läuft</translation>
    </message>
    <message>
        <source>The keeper (process %1) holds the saved port maps on their routers</source>
        <translation>Der Wächter (Prozess %1) hält die gespeicherten Portweiterleitungen auf ihren Routern</translation>
    </message>
    <message>
        <source>Keeper not running</source>
        <translation>Wächter läuft nicht</translation>
    </message>
    <message>
        <source>Saved port maps are added again only by &quot;%1&quot;, or while the keeper runs: systemctl --user enable --now velmora-keep</source>
        <translation>Gespeicherte Portweiterleitungen werden nur über „%1“ wieder angelegt, oder solange der Wächter läuft: systemctl --user enable --now velmora-keep</translation>
    </message>
    <message>
        <source>Port maps not saved: the router&apos;s description gives no UDN to know it by</source>
        <translation>Portweiterleitungen nicht gespeichert: Die Beschreibung des Routers nennt keine UDN, an der er sich erkennen ließe</translation>
    </message>
    <message>
        <source>Port maps not saved: %1</source>
        <translation>Portweiterleitungen nicht gespeichert: %1</translation>
    </message>
    <message>
        <source>Port maps now kept: %1. They are added again when the router loses them</source>
        <translation>Jetzt behaltene Portweiterleitungen: %1. Sie werden wieder angelegt, wenn der Router sie verliert</translation>
    </message>
    <message>
        <source>Saved port maps not changed: %1</source>
        <translation>Gespeicherte Portweiterleitungen nicht geändert: %1</translation>
    </message>
    <message>
        <source>Port maps no longer kept: %1. They stay on the router</source>
        <translation>Nicht mehr behaltene Portweiterleitungen: %1. Sie bleiben auf dem Router</translation>
    </message>
    <message>
        <source>Missing port maps no longer kept: %1</source>
        <translation>Nicht mehr behaltene fehlende Portweiterleitungen: %1</translation>
    </message>
    <message>
        <source>Adding saved port maps again...</source>
        <translation>Gespeicherte Portweiterleitungen werden wieder angelegt ...</translation>
    </message>
    <message>
        <source>Saved port map not added again: %1 - %2 %3 - %4: %5</source>
        <translation>Gespeicherte Portweiterleitung nicht wieder angelegt: %1 - %2 %3 - %4: %5</translation>
    </message>
    <message>
        <source>this computer</source>
        <translation>dieser Computer</translation>
    </message>
    <message>
        <source>Further saved port maps not added again: %1</source>
        <translation>Weitere nicht wieder angelegte gespeicherte Portweiterleitungen: %1</translation>
    </message>
    <message>
        <source>Saved port maps added again: %1</source>
        <translation>Wieder angelegte gespeicherte Portweiterleitungen: %1</translation>
    </message>
    <message>
        <source>The keeper cannot note that this window added the port map, and leaves it in place when this computer&apos;s address changes: %1</source>
        <translation>Der Wächter kann nicht vermerken, dass dieses Fenster die Portweiterleitung angelegt hat, und lässt sie stehen, wenn sich die Adresse dieses Computers ändert: %1</translation>
    </message>
    <message>
        <source>Saved disabled: not added again while it is disabled</source>
        <translation>Ausgeschaltet gespeichert: wird nicht wieder angelegt, solange sie ausgeschaltet ist</translation>
    </message>
    <message>
        <source>Port maps now kept: %1. Disabled ones saved, but not added again while disabled: %2</source>
        <translation>Jetzt behaltene Portweiterleitungen: %1. Ausgeschaltete gespeichert, aber nicht wieder angelegt, solange sie ausgeschaltet sind: %2</translation>
    </message>
    <message>
        <source>neither XDG_CONFIG_HOME nor HOME is set</source>
        <translation>Weder XDG_CONFIG_HOME noch HOME ist gesetzt</translation>
    </message>
    <message>
        <source>The port map cannot be kept, so it was not created: %1</source>
        <translation>Die Portweiterleitung kann nicht behalten werden und wurde daher nicht angelegt: %1</translation>
    </message>
    <message>
        <source>Open IPv6 Port...</source>
        <translation>IPv6-Port öffnen...</translation>
    </message>
    <message>
        <source>Open a port of this computer&apos;s IPv6 address to hosts outside (an IPv6 pinhole); select its row and delete it to close it</source>
        <translation>Einen Port der IPv6-Adresse dieses Computers für Hosts draußen öffnen (eine IPv6-Freigabe); zum Schließen ihre Zeile auswählen und löschen</translation>
    </message>
    <message>
        <source>No UPnP Routers found; %1 answered</source>
        <translation>Keine UPnP-Router gefunden; %1 hat geantwortet</translation>
    </message>
    <message numerus="yes">
        <source>IPv6 pinholes this computer opened here: %n, listed below the port maps (gateways keep no listing of them)</source>
        <translation>
            <numerusform>IPv6-Freigaben, die dieser Computer hier geöffnet hat: %n, unter den Portweiterleitungen aufgeführt (Gateways führen keine Liste davon)</numerusform>
            <numerusform>IPv6-Freigaben, die dieser Computer hier geöffnet hat: %n, unter den Portweiterleitungen aufgeführt (Gateways führen keine Liste davon)</numerusform>
        </translation>
    </message>
    <message>
        <source>The record of the IPv6 pinholes this computer opened cannot be read: %1</source>
        <translation>Die Aufzeichnung der IPv6-Freigaben, die dieser Computer geöffnet hat, kann nicht gelesen werden: %1</translation>
    </message>
    <message>
        <source>Made over %1 by this computer
Lease: %2
Kept: %3</source>
        <translation>Von diesem Computer über %1 angelegt
Laufzeit: %2
Behalten: %3</translation>
    </message>
    <message>
        <source>%1 left</source>
        <translation>noch %1</translation>
    </message>
    <message>
        <source>ended</source>
        <translation>abgelaufen</translation>
    </message>
    <message>
        <source>yes, the keeper renews it</source>
        <translation>ja, der Wächter erneuert sie</translation>
    </message>
    <message>
        <source>IPv6 pinhole: hosts outside may reach port %1 of %2 directly</source>
        <translation>IPv6-Freigabe: Hosts draußen erreichen Port %1 von %2 direkt</translation>
    </message>
    <message>
        <source>IPv6 pinhole not closed: %1 %2 - %3: %4</source>
        <translation>IPv6-Freigabe nicht geschlossen: %1 %2 - %3: %4</translation>
    </message>
    <message>
        <source>Deleted, but the record of what this computer holds still names it: %1</source>
        <translation>Gelöscht, aber die Aufzeichnung dessen, was dieser Computer hält, nennt sie noch: %1</translation>
    </message>
    <message>
        <source>The port map cannot be created over %1: neither XDG_CONFIG_HOME nor HOME is set, so there is no place to record it</source>
        <translation>Die Portweiterleitung kann nicht über %1 angelegt werden: Weder XDG_CONFIG_HOME noch HOME ist gesetzt, daher gibt es keinen Ort, sie aufzuzeichnen</translation>
    </message>
    <message>
        <source>Over %1 the internal host must be an IP address: %2</source>
        <translation>Über %1 muss der interne Host eine IP-Adresse sein: %2</translation>
    </message>
    <message>
        <source>%1 port maps always end: the gateway granted %2 (%3 asked for); the keeper renews this one while it runs</source>
        <translation>%1-Portweiterleitungen enden immer: Das Gateway hat %2 gewährt (%3 erbeten); der Wächter erneuert diese, solange er läuft</translation>
    </message>
    <message>
        <source>%1 port maps always end: the gateway granted %2 (%3 asked for), then it drops this one unless it is kept</source>
        <translation>%1-Portweiterleitungen enden immer: Das Gateway hat %2 gewährt (%3 erbeten), danach entfernt es diese, wenn sie nicht behalten wird</translation>
    </message>
    <message>
        <source>%1 gateway %2</source>
        <translation>%1-Gateway %2</translation>
    </message>
    <message>
        <source>the record of what this computer holds there cannot be used: %1</source>
        <translation>die Aufzeichnung dessen, was dieser Computer dort hält, ist nicht nutzbar: %1</translation>
    </message>
    <message>
        <source>there is no gateway for IPv6 pinholes: the router offers no IPv6 firewall service (WANIPv6FirewallControl), and there is no IPv6 default gateway to ask over PCP</source>
        <translation>es gibt kein Gateway für IPv6-Freigaben: Der Router bietet keinen IPv6-Firewall-Dienst (WANIPv6FirewallControl), und es gibt kein IPv6-Standardgateway, das über PCP gefragt werden könnte</translation>
    </message>
    <message>
        <source>Opened through the IPv6 firewall service of %1</source>
        <translation>Wird über den IPv6-Firewall-Dienst von %1 geöffnet</translation>
    </message>
    <message>
        <source>Opened over PCP at the IPv6 gateway %1</source>
        <translation>Wird über PCP am IPv6-Gateway %1 geöffnet</translation>
    </message>
    <message>
        <source>No gateway is known to open it: the router offers no IPv6 firewall service, and there is no IPv6 default gateway to ask over PCP</source>
        <translation>Kein Gateway ist bekannt, das sie öffnen könnte: Der Router bietet keinen IPv6-Firewall-Dienst, und es gibt kein IPv6-Standardgateway, das über PCP gefragt werden könnte</translation>
    </message>
    <message>
        <source>What this computer holds on %1 is unknown: its record cannot be read: %2</source>
        <translation>Was dieser Computer auf %1 hält, ist unbekannt: Die Aufzeichnung kann nicht gelesen werden: %2</translation>
    </message>
    <message numerus="yes">
        <source>Held on %1: %n</source>
        <translation>
            <numerusform>Gehalten auf %1: %n</numerusform>
            <numerusform>Gehalten auf %1: %n</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 gateways keep no listing: these are the port maps and IPv6 pinholes this computer made there</source>
        <translation>%1-Gateways führen keine Liste: Dies sind die Portweiterleitungen und IPv6-Freigaben, die dieser Computer dort angelegt hat</translation>
    </message>
    <message>
        <source>The pinhole cannot be opened: neither XDG_CONFIG_HOME nor HOME is set, so there is no place to record it</source>
        <translation>Die Freigabe kann nicht geöffnet werden: Weder XDG_CONFIG_HOME noch HOME ist gesetzt, daher gibt es keinen Ort, sie aufzuzeichnen</translation>
    </message>
    <message>
        <source>Opening IPv6 pinhole...</source>
        <translation>IPv6-Freigabe wird geöffnet...</translation>
    </message>
    <message>
        <source>IPv6 pinhole not opened: %1</source>
        <translation>IPv6-Freigabe nicht geöffnet: %1</translation>
    </message>
    <message>
        <source>IPv6 pinhole opened over %1: %2 port %3 of %4, for %5</source>
        <translation>IPv6-Freigabe über %1 geöffnet: %2-Port %3 von %4, für %5</translation>
    </message>
    <message>
        <source>The keeper renews it while it runs</source>
        <translation>Der Wächter erneuert sie, solange er läuft</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <source>Open the last router at once</source>
        <translation>Den letzten Router sofort öffnen</translation>
    </message>
    <message>
        <source>At start, list the router shown last (or the router of the saved port maps) at once, while the search for routers runs</source>
        <translation>Beim Start den zuletzt gezeigten Router (oder den Router der gespeicherten Portweiterleitungen) sofort auflisten, während die Suche nach Routern läuft</translation>
    </message>
    <message>
        <source>Keeper running: %1</source>
        <translation>Wächter läuft: %1</translation>
    </message>
    <message>
        <source>Keeper not running (last: %1)</source>
        <translation>Wächter läuft nicht (zuletzt: %1)</translation>
    </message>
    <message>
        <source>the router&apos;s description gives no UDN to know it by</source>
        <translation>Die Beschreibung des Routers nennt keine UDN, an der er sich erkennen ließe</translation>
    </message>
    <message>
        <source>Port map created, but not saved, so deleted again: %1</source>
        <translation>Portweiterleitung angelegt, aber nicht gespeichert und darum wieder gelöscht: %1</translation>
    </message>
    <message>
        <source>Port map created, but neither saved nor deleted again: %1</source>
        <translation>Portweiterleitung angelegt, aber weder gespeichert noch wieder gelöscht: %1</translation>
    </message>
    <message>
        <source>List the port maps of a UPnP router first: its port maps are what is tested from outside</source>
        <translation>Zuerst die Portweiterleitungen eines UPnP-Routers auflisten: sie werden von außen getestet</translation>
    </message>
    <message>
        <source>Port map created, lease granted: %1</source>
        <translation>Portweiterleitung angelegt, gewährte Laufzeit: %1</translation>
    </message>
    <message>
        <source>Connection used: %1</source>
        <translation>Verwendete Verbindung: %1</translation>
    </message>
    <message>
        <source>Dead connection, not used: %1 (it has no external address)</source>
        <translation>Tote Verbindung, nicht verwendet: %1 (sie hat keine externe Adresse)</translation>
    </message>
    <message>
        <source>Preparing the router report: a search, and one trial port map on each router, deleted again...</source>
        <translation>Der Router-Bericht wird erstellt: eine Suche und auf jedem Router eine Probe-Portweiterleitung, die wieder gelöscht wird...</translation>
    </message>
    <message>
        <source>The router report is ready</source>
        <translation>Der Router-Bericht ist fertig</translation>
    </message>
    <message>
        <source>Router Report</source>
        <translation>Router-Bericht</translation>
    </message>
    <message>
        <source>Save...</source>
        <translation>Speichern...</translation>
    </message>
    <message>
        <source>Save Router Report</source>
        <translation>Router-Bericht speichern</translation>
    </message>
    <message>
        <source>Text files (*.txt)</source>
        <translation>Textdateien (*.txt)</translation>
    </message>
    <message>
        <source>The report could not be saved: %1</source>
        <translation>Der Bericht konnte nicht gespeichert werden: %1</translation>
    </message>
</context>
<context>
    <name>VelmoraClass</name>
    <message>
        <source>Idle ...</source>
        <translation>Bereit ...</translation>
    </message>
    <message>
        <source>&amp;Scan for UPnP Routers</source>
        <translation>UPnP-Router &amp;suchen</translation>
    </message>
    <message>
        <source>&amp;Get Port Maps</source>
        <translation>&amp;Portweiterleitungen laden</translation>
    </message>
    <message>
        <source>&amp;Add Port Map</source>
        <translation>&amp;Neue Portweiterleitung</translation>
    </message>
    <message>
        <source>&amp;Delete Port Map</source>
        <translation>Portweiterleitung &amp;löschen</translation>
    </message>
    <message>
        <source>Port map Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Protokoll</translation>
    </message>
    <message>
        <source>External Port</source>
        <translation>Externer Port</translation>
    </message>
    <message>
        <source>Internal Host</source>
        <translation>Interner Host</translation>
    </message>
    <message>
        <source>Internal Port</source>
        <translation>Interner Port</translation>
    </message>
    <message>
        <source>Options</source>
        <translation>Optionen</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Hilfe</translation>
    </message>
    <message>
        <source>Include IGD:2 gateways</source>
        <translation>IGD:2-Router einbeziehen</translation>
    </message>
    <message>
        <source>Also search for version 2 gateways (InternetGatewayDevice:2) and use their WANIPConnection:2 service</source>
        <translation>Auch nach Routern der Version 2 (InternetGatewayDevice:2) suchen und ihren Dienst WANIPConnection:2 verwenden</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über Velmora</translation>
    </message>
    <message>
        <source>Port Maps</source>
        <translation>Portweiterleitungen</translation>
    </message>
    <message>
        <source>Keep Selected Port Maps</source>
        <translation>Ausgewählte Portweiterleitungen behalten</translation>
    </message>
    <message>
        <source>Save the selected port maps, so that they are added again when the router loses them</source>
        <translation>Die ausgewählten Portweiterleitungen speichern, damit sie wieder angelegt werden, wenn der Router sie verliert</translation>
    </message>
    <message>
        <source>Stop Keeping Selected Port Maps</source>
        <translation>Ausgewählte Portweiterleitungen nicht mehr behalten</translation>
    </message>
    <message>
        <source>Remove the selected port maps from the saved ones; they stay on the router</source>
        <translation>Die ausgewählten Portweiterleitungen aus den gespeicherten entfernen; sie bleiben auf dem Router</translation>
    </message>
    <message>
        <source>Re-add Missing Saved Port Maps</source>
        <translation>Fehlende gespeicherte Portweiterleitungen wieder anlegen</translation>
    </message>
    <message>
        <source>Add every saved port map of this router that it does not list</source>
        <translation>Jede gespeicherte Portweiterleitung dieses Routers anlegen, die er nicht auflistet</translation>
    </message>
    <message>
        <source>Stop Keeping Missing Port Maps</source>
        <translation>Fehlende Portweiterleitungen nicht mehr behalten</translation>
    </message>
    <message>
        <source>Remove the saved port maps of this router that it does not list from the saved ones</source>
        <translation>Die gespeicherten Portweiterleitungen dieses Routers, die er nicht auflistet, aus den gespeicherten entfernen</translation>
    </message>
    <message>
        <source>Router Report...</source>
        <translation>Router-Bericht...</translation>
    </message>
    <message>
        <source>What to paste into a bug report when a router misbehaves: how each router answered, and every departure from the standard met</source>
        <translation>Was in einen Fehlerbericht gehört, wenn ein Router sich falsch verhält: wie jeder Router geantwortet hat und jede angetroffene Abweichung vom Standard</translation>
    </message>
</context>
<context>
    <name>aboutdlgClass</name>
    <message>
        <source>About Velmora</source>
        <translation>Über Velmora</translation>
    </message>
    <message>
        <source>&lt;!DOCTYPE HTML PUBLIC &quot;-//W3C//DTD HTML 4.0//EN&quot; &quot;http://www.w3.org/TR/REC-html40/strict.dtd&quot;&gt;
&lt;html&gt;&lt;head&gt;&lt;meta name=&quot;qrichtext&quot; content=&quot;1&quot; /&gt;&lt;style type=&quot;text/css&quot;&gt;
p, li { white-space: pre-wrap; }
&lt;/style&gt;&lt;/head&gt;&lt;body style=&quot; font-family:&apos;MS Shell Dlg 2&apos;; font-size:8pt; font-weight:400; font-style:normal;&quot;&gt;
&lt;p style=&quot; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;&quot;&gt;&lt;img src=&quot;:/Velmora/Resources/upnp-big.png&quot; width=&quot;64&quot; /&gt;	&lt;span style=&quot; font-weight:600;&quot;&gt;Velmora&lt;/span&gt; version 1.0&lt;/p&gt;
&lt;p style=&quot;-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-size:4pt;&quot;&gt;&lt;br /&gt;&lt;/p&gt;
&lt;p style=&quot; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;&quot;&gt;	Copyright (C) the Velmora developers.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;!DOCTYPE HTML PUBLIC &quot;-//W3C//DTD HTML 4.0//EN&quot; &quot;http://www.w3.org/TR/REC-html40/strict.dtd&quot;&gt;
&lt;html&gt;&lt;head&gt;&lt;meta name=&quot;qrichtext&quot; content=&quot;1&quot; /&gt;&lt;style type=&quot;text/css&quot;&gt;
p, li { white-space: pre-wrap; }
&lt;/style&gt;&lt;/head&gt;&lt;body style=&quot; font-family:&apos;MS Shell Dlg 2&apos;; font-size:8pt; font-weight:400; font-style:normal;&quot;&gt;
&lt;p style=&quot; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;&quot;&gt;&lt;img src=&quot;:/Velmora/Resources/upnp-big.png&quot; width=&quot;64&quot; /&gt;	&lt;span style=&quot; font-weight:600;&quot;&gt;Velmora&lt;/span&gt; Version 1.0&lt;/p&gt;
&lt;p style=&quot;-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px; font-size:4pt;&quot;&gt;&lt;br /&gt;&lt;/p&gt;
&lt;p style=&quot; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;&quot;&gt;	Copyright (C) the Velmora developers.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>&lt;!DOCTYPE HTML PUBLIC &quot;-//W3C//DTD HTML 4.0//EN&quot; &quot;http://www.w3.org/TR/REC-html40/strict.dtd&quot;&gt;
&lt;html&gt;&lt;head&gt;&lt;meta name=&quot;qrichtext&quot; content=&quot;1&quot; /&gt;&lt;style type=&quot;text/css&quot;&gt;
p, li { white-space: pre-wrap; }
&lt;/style&gt;&lt;/head&gt;&lt;body style=&quot; font-family:&apos;MS Shell Dlg 2&apos;; font-size:8pt; font-weight:400; font-style:normal;&quot;&gt;
&lt;p style=&quot; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;&quot;&gt;Velmora searches the local network for UPnP compatible routers and displays a list of port maps. You can add and delete portmaps.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;!DOCTYPE HTML PUBLIC &quot;-//W3C//DTD HTML 4.0//EN&quot; &quot;http://www.w3.org/TR/REC-html40/strict.dtd&quot;&gt;
&lt;html&gt;&lt;head&gt;&lt;meta name=&quot;qrichtext&quot; content=&quot;1&quot; /&gt;&lt;style type=&quot;text/css&quot;&gt;
p, li { white-space: pre-wrap; }
&lt;/style&gt;&lt;/head&gt;&lt;body style=&quot; font-family:&apos;MS Shell Dlg 2&apos;; font-size:8pt; font-weight:400; font-style:normal;&quot;&gt;
&lt;p style=&quot; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;&quot;&gt;Velmora durchsucht das lokale Netzwerk nach UPnP-fähigen Routern und zeigt ihre Portweiterleitungen an. Sie können Portweiterleitungen anlegen und löschen.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Velmora cannot start the network socket layer (%1). It cannot search for routers and will close.</source>
        <translation>Velmora kann die Socket-Schicht des Netzwerks nicht starten (%1). Ohne sie kann es nicht nach Routern suchen und wird beendet.</translation>
    </message>
</context>
</TS>
