// Server-side assembly of a PDF signature, as an integrator's server does it: PDFBox prepares the
// document for an external signature, BouncyCastle builds the CAdES signed attributes, the agent
// signs their SHA-256 through /sign_bytes with a key of the user's store, and the container goes
// back into the reserved space. Only the JDK, PDFBox 2 and BouncyCastle are used.
//
// Usage: ExternalSigning AGENT_URL OUTPUT.pdf
import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.security.MessageDigest;
import java.security.cert.X509Certificate;
import java.util.Base64;
import java.util.Calendar;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.apache.pdfbox.pdmodel.PDDocument;
import org.apache.pdfbox.pdmodel.PDPage;
import org.apache.pdfbox.pdmodel.PDPageContentStream;
import org.apache.pdfbox.pdmodel.font.PDType1Font;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.ExternalSigningSupport;
import org.apache.pdfbox.pdmodel.interactive.digitalsignature.PDSignature;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.operator.ContentSigner;
import org.bouncycastle.operator.DefaultSignatureAlgorithmIdentifierFinder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import java.util.Map;
import org.bouncycastle.asn1.ASN1EncodableVector;
import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.DEROctetString;
import org.bouncycastle.asn1.DERSet;
import org.bouncycastle.asn1.cms.Attribute;
import org.bouncycastle.asn1.cms.AttributeTable;
import org.bouncycastle.asn1.cms.CMSAttributes;
import org.bouncycastle.asn1.ess.ESSCertIDv2;
import org.bouncycastle.asn1.ess.SigningCertificateV2;
import org.bouncycastle.asn1.pkcs.PKCSObjectIdentifiers;
import org.bouncycastle.cms.CMSAttributeTableGenerator;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;

public final class ExternalSigning {
    private static final HttpClient HTTP = HttpClient.newHttpClient();

    public static void main(String[] args) throws Exception {
        String agent = args[0];
        Certificate signer = firstCertificate(agent);
        byte[] prepared;
        try (PDDocument document = documentToSign();
             FileOutputStream output = new FileOutputStream(args[1])) {
            PDSignature signature = new PDSignature();
            signature.setFilter(PDSignature.FILTER_ADOBE_PPKLITE);
            signature.setSubFilter(PDSignature.SUBFILTER_ETSI_CADES_DETACHED);
            signature.setSignDate(Calendar.getInstance());
            document.addSignature(signature);
            ExternalSigningSupport external = document.saveIncrementalForExternalSigning(output);
            byte[] container = container(readAll(external.getContent()), signer, agent);
            external.setSignature(container);
        }
    }

    // The certificate a page would pick: the first the agent lists, with its serial text.
    private record Certificate(String serial, byte[] der) {}

    private static Certificate firstCertificate(String agent) throws Exception {
        String listing = send(HttpRequest.newBuilder(URI.create(agent + "/certificates")).build());
        Matcher base64 = Pattern.compile("\"base64\":\"([^\"]+)\"").matcher(listing);
        Matcher serial = Pattern.compile("\"serial\":\"([^\"]+)\"").matcher(listing);
        if (!base64.find() || !serial.find())
            throw new IllegalStateException("no certificate listed: " + listing);
        return new Certificate(serial.group(1), Base64.getDecoder().decode(base64.group(1)));
    }

    private static PDDocument documentToSign() throws IOException {
        PDDocument document = new PDDocument();
        PDPage page = new PDPage();
        document.addPage(page);
        try (PDPageContentStream text = new PDPageContentStream(document, page)) {
            text.beginText();
            text.setFont(PDType1Font.HELVETICA, 14);
            text.newLineAtOffset(72, 700);
            text.showText("Contrato assinado no servidor");
            text.endText();
        }
        // Saved and loaded again, as a server would receive the document from elsewhere.
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        document.save(bytes);
        document.close();
        return PDDocument.load(bytes.toByteArray());
    }

    // A CAdES detached container over the document's byte ranges: BouncyCastle adds the
    // content-type, message-digest and signing-certificate-v2 attributes and hands their DER to
    // the content signer, which has the agent sign their SHA-256.
    private static byte[] container(byte[] content, Certificate signer, String agent)
            throws Exception {
        X509CertificateHolder holder = new X509CertificateHolder(signer.der());
        X509Certificate certificate = new JcaX509CertificateConverter().getCertificate(holder);
        CMSSignedDataGenerator generator = new CMSSignedDataGenerator();
        generator.addSignerInfoGenerator(
            new JcaSignerInfoGeneratorBuilder(new JcaDigestCalculatorProviderBuilder().build())
                .setSignedAttributeGenerator(parameters -> padesAttributes(parameters, signer))
                .build(new AgentSigner(agent, signer.serial()), certificate));
        generator.addCertificates(new JcaCertStore(List.of(certificate)));
        CMSSignedData data = generator.generate(new CMSProcessableByteArray(content), false);
        return data.getEncoded();
    }

    // PAdES baseline attributes: no signing-time (the signature dictionary's M carries the time),
    // and the signer's certificate bound by its SHA-256.
    private static AttributeTable padesAttributes(Map<?, ?> parameters, Certificate signer) {
        try {
            ASN1EncodableVector attributes = new ASN1EncodableVector();
            attributes.add(new Attribute(CMSAttributes.contentType,
                new DERSet((ASN1ObjectIdentifier) parameters.get(CMSAttributeTableGenerator.CONTENT_TYPE))));
            attributes.add(new Attribute(CMSAttributes.messageDigest,
                new DERSet(new DEROctetString((byte[]) parameters.get(CMSAttributeTableGenerator.DIGEST)))));
            byte[] certificateHash = MessageDigest.getInstance("SHA-256").digest(signer.der());
            attributes.add(new Attribute(PKCSObjectIdentifiers.id_aa_signingCertificateV2,
                new DERSet(new SigningCertificateV2(new ESSCertIDv2(certificateHash)))));
            return new AttributeTable(attributes);
        } catch (Exception failure) {
            throw new RuntimeException(failure);
        }
    }

    private static final class AgentSigner implements ContentSigner {
        private final String agent;
        private final String serial;
        private final ByteArrayOutputStream signedAttributes = new ByteArrayOutputStream();

        AgentSigner(String agent, String serial) {
            this.agent = agent;
            this.serial = serial;
        }

        @Override
        public AlgorithmIdentifier getAlgorithmIdentifier() {
            return new DefaultSignatureAlgorithmIdentifierFinder().find("SHA256withRSA");
        }

        @Override
        public OutputStream getOutputStream() {
            return signedAttributes;
        }

        @Override
        public byte[] getSignature() {
            try {
                byte[] digest =
                    MessageDigest.getInstance("SHA-256").digest(signedAttributes.toByteArray());
                String body = "{\"serial\":\"" + serial + "\",\"frase\":\""
                              + Base64.getEncoder().encodeToString(digest) + "\"}";
                String answer = send(HttpRequest.newBuilder(URI.create(agent + "/sign_bytes"))
                                         .header("Content-Type", "application/json")
                                         .POST(HttpRequest.BodyPublishers.ofString(body))
                                         .build());
                Matcher signature = Pattern.compile("\"assinatura\":\"([^\"]+)\"").matcher(answer);
                if (!signature.find())
                    throw new IllegalStateException("the agent did not sign: " + answer);
                return Base64.getDecoder().decode(signature.group(1));
            } catch (Exception failure) {
                throw new RuntimeException(failure);
            }
        }
    }

    private static String send(HttpRequest request) throws Exception {
        HttpResponse<String> response = HTTP.send(request, HttpResponse.BodyHandlers.ofString());
        if (response.statusCode() != 200)
            throw new IllegalStateException(request.uri() + " answered " + response.statusCode()
                                            + ": " + response.body());
        return response.body();
    }

    private static byte[] readAll(InputStream input) throws IOException {
        try (input) {
            return input.readAllBytes();
        }
    }
}
